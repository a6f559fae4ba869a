// Adds a storage device or edits a saved one: name, URL, user name, password and the self-signed
// opt-in. A password is stored only after a login with it has succeeded, and a saved password
// only for the host it was tested with. Shown in place of the device list's content.
#pragma once

#include <memory>
#include <optional>

#include "app/guithread/Tasks.h"
#include "app/window/main/editors/EditTarget.h"
#include "app/window/main/editors/EditorChrome.h"
#include "kit/ServerConnection.h"
#include "platform/http/TlsPinStore.h"

class QCheckBox;
class QLabel;

namespace tarnwick::app::window {

class AutoSelectTextField;
class DeviceDirectory;

// What the editor is opened for: a saved device, or a new one.
using NASEditTarget = EditTarget<kit::ServerConnection>;

class ConnectionEditor : public EditorForm {
    Q_OBJECT
public:
    struct Fields {
        QString name;
        QString host;
        QString username;
        QString password;
    };
    // Name, host (beyond a bare "https://") and user name filled in, and a password when adding;
    // the texts count as typed, nothing trimmed.
    static bool canSave(const Fields& fields, bool adding);
    // The host as an http or https URL with a host part; none otherwise. The text is not repaired.
    static std::optional<QUrl> checkedHost(const QString& host);
    // A login failure as its diagnostic form: the error's case and values, or for a transport
    // failure its domain, code and message.
    static QString diagnosticDescription(std::exception_ptr error);

    ConnectionEditor(std::optional<kit::ServerConnection> existing,
                     std::shared_ptr<DeviceDirectory> devices, QWidget* parent = nullptr);
    ~ConnectionEditor() override;

    Fields fields() const;
    bool canSave() const override;

    // One snapshot of the form, the host check, the login test (with a password), then the
    // store of that snapshot; reports through error(), isValidating() and saved().
    void save() override;
    // Ends the editor: any save in flight stops before it stores, and saved() is not sent.
    void cancel() override;

    QLabel* titleLabel() const { return title_; }
    AutoSelectTextField* nameField() const { return name_; }
    AutoSelectTextField* hostField() const { return host_; }
    AutoSelectTextField* usernameField() const { return username_; }
    QCheckBox* insecureSwitch() const { return insecure_; }

signals:
    void saved(const kit::ServerConnection& server);

private:
    // The form as Save found it: what is tested and stored.
    struct Snapshot {
        Fields fields;
        bool allowInsecureTLS = false;
    };
    // The host text as stored: the checked URL's absolute form, or the text itself.
    static std::string storedForm(const std::string& host);

    void store(const Snapshot& snapshot, const std::string& host,
               std::optional<platform::TlsPin> seenPin);

    std::optional<kit::ServerConnection> existing_;
    std::shared_ptr<DeviceDirectory> devices_;
    // Cancelled: whatever a worker hands back later is dropped.
    bool ended_ = false;
    TaskHandle inFlight_;

    QLabel* title_;
    AutoSelectTextField* name_;
    AutoSelectTextField* host_;
    AutoSelectTextField* username_;
    QCheckBox* insecure_;
};

}  // namespace tarnwick::app::window
