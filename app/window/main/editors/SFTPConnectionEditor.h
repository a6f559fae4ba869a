// Adds an SFTP server or edits or removes a saved one, inside the left pane. A password is stored
// only after a session with it has logged in and listed the start folder. A host key the
// computer has not seen is shown with its fingerprint and trusted only on a second Save.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "app/sftp/engine/SFTPConnectionStore.h"
#include "app/sftp/engine/SFTPSession.h"
#include "app/window/main/editors/EditTarget.h"
#include "app/window/main/editors/SourceEditor.h"

namespace tarnwick::app::window {

using SFTPEditTarget = EditTarget<SFTPConnection>;

class SFTPConnectionEditor : public StoredSourceEditor<SFTPConnectionStore> {
    Q_OBJECT
public:
    struct Options {
        // The saved servers; none means SFTPConnectionStore::shared().
        SFTPConnectionStore* store = nullptr;
        // How the test session connects (known-hosts file, link).
        SFTPSession::Options session;
    };
    struct Fields {
        QString name, host, port, username, password, startPath;
    };
    // Name, host and user name filled in, and a password when adding; nothing trimmed.
    static bool canSave(const Fields& fields, bool adding);

    SFTPConnectionEditor(std::optional<SFTPConnection> existing, Options options,
                         QWidget* parent = nullptr);

    Fields fields() const;
    bool canSave() const override;

signals:
    // The stored server, without its password.
    void saved(const tarnwick::app::SFTPConnection& server);

protected:
    SaveSteps saveSteps() override;
    QString connectFailure(std::exception_ptr error) override;

private:
    // A new host key the last test was shown, for the host and port it was shown for.
    struct SeenKey {
        std::string host;
        std::int64_t port = 0;
        std::string fingerprint;
    };

    Options options_;
    AutoSelectTextField* name_;
    AutoSelectTextField* host_;
    AutoSelectTextField* port_;
    AutoSelectTextField* username_;
    AutoSelectTextField* startPath_;
    // Written by the test's worker while a save runs, read on the GUI thread after it.
    std::shared_ptr<std::optional<SeenKey>> offered_ = std::make_shared<std::optional<SeenKey>>();
    // The key the user was shown and may now trust by saving again.
    std::optional<SeenKey> shown_;
};

}  // namespace tarnwick::app::window
