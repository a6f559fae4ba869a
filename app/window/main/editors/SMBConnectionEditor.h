// Adds an SMB share or edits or removes a saved one, inside the left pane. A password is stored
// only after a client with it has logged in, connected the share and listed its root.
#pragma once

#include <optional>
#include <string>

#include "app/smb/engine/SMBClient.h"
#include "app/smb/engine/SMBConnectionStore.h"
#include "app/window/main/editors/EditTarget.h"
#include "app/window/main/editors/SourceEditor.h"

namespace tarnwick::app::window {

using SMBEditTarget = EditTarget<SMBConnection>;

class SMBConnectionEditor : public StoredSourceEditor<SMBConnectionStore> {
    Q_OBJECT
public:
    struct Options {
        // The saved shares; none means SMBConnectionStore::shared().
        SMBConnectionStore* store = nullptr;
        // How the test client reaches the server.
        SMBClient::Options client;
    };
    struct Fields {
        QString name, host, port, shareName, username, password, domain;
    };
    // Name, host, share and user name filled in, and a password when adding; nothing trimmed.
    static bool canSave(const Fields& fields, bool adding);

    SMBConnectionEditor(std::optional<SMBConnection> existing, Options options,
                        QWidget* parent = nullptr);

    Fields fields() const;
    bool canSave() const override;

signals:
    // The stored share, without its password.
    void saved(const tarnwick::app::SMBConnection& share);

protected:
    SaveSteps saveSteps() override;

private:
    Options options_;
    AutoSelectTextField* name_;
    AutoSelectTextField* host_;
    AutoSelectTextField* port_;
    AutoSelectTextField* share_;
    AutoSelectTextField* username_;
    AutoSelectTextField* domain_;
};

}  // namespace tarnwick::app::window
