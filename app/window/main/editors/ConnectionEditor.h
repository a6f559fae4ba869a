// Adds a storage device or edits a saved one: name, URL, user name, password and the self-signed
// opt-in. A password is stored only after a login with it has succeeded, and a saved password
// only for the host it was tested with. Shown in place of the device list's content.
#pragma once

#include <QWidget>
#include <memory>
#include <optional>

#include "app/guithread/Tasks.h"
#include "app/window/main/editors/EditTarget.h"
#include "app/window/main/editors/EditorChrome.h"
#include "kit/ServerConnection.h"
#include "platform/http/TlsPinStore.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace tarnwick::app::window {

class AutoSelectTextField;
class DeviceDirectory;

// What the editor is opened for: a saved device, or a new one.
using NASEditTarget = EditTarget<kit::ServerConnection>;

class ConnectionEditor : public QWidget {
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
    bool canSave() const;
    bool isValidating() const { return validating_; }
    std::optional<QString> error() const { return error_; }

    // One snapshot of the form, the host check, the login test (with a password), then the
    // store of that snapshot; reports through error(), isValidating() and saved().
    void save();
    // Ends the editor: any save in flight stops before it stores, and saved() is not sent.
    void cancel();

    QLabel* titleLabel() const { return title_; }
    AutoSelectTextField* nameField() const { return name_; }
    AutoSelectTextField* hostField() const { return host_; }
    AutoSelectTextField* usernameField() const { return username_; }
    QLineEdit* passwordField() const { return password_; }
    QLabel* passwordLabel() const { return passwordLabel_; }
    QCheckBox* insecureSwitch() const { return insecure_; }
    QPushButton* cancelButton() const { return cancelButton_; }
    QPushButton* saveButton() const { return saveButton_; }
    QLabel* errorLabel() const { return errorText_; }

signals:
    void saved(const kit::ServerConnection& server);
    void cancelled();
    void validatingChanged();

private:
    // The form as Save found it: what is tested and stored.
    struct Snapshot {
        Fields fields;
        bool allowInsecureTLS = false;
    };
    // The host text as stored: the checked URL's absolute form, or the text itself.
    static std::string storedForm(const std::string& host);

    void setValidating(bool validating);
    void setError(std::optional<QString> error);
    void fail(const QString& text);
    void store(const Snapshot& snapshot, const std::string& host,
               std::optional<platform::TlsPin> seenPin);
    void updateSaveButton();

    std::optional<kit::ServerConnection> existing_;
    std::shared_ptr<DeviceDirectory> devices_;
    bool validating_ = false;
    // Cancelled: whatever a worker hands back later is dropped.
    bool ended_ = false;
    std::optional<QString> error_;
    TaskHandle inFlight_;

    QLabel* title_;
    AutoSelectTextField* name_;
    AutoSelectTextField* host_;
    AutoSelectTextField* username_;
    QLabel* passwordLabel_;
    QLineEdit* password_;
    QCheckBox* insecure_;
    ErrorLine* errorRow_;
    QLabel* errorText_;
    QPushButton* cancelButton_;
    SaveButton* saveButton_;
};

}  // namespace tarnwick::app::window
