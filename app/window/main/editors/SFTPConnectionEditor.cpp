// The SFTP server editor: its fields, the enabling rule, the session test and the store.
//
// A new host key:
//   1. Save: the test refuses the unseen key before any password is sent; the error line shows
//      its fingerprint and asks for a second Save
//   2. Save again with the same host and port: the test trusts exactly that fingerprint; a server
//      now presenting another key is refused again and shown afresh
#include "app/window/main/editors/SFTPConnectionEditor.h"

#include <QLineEdit>

#include "app/guithread/QtText.h"
#include "app/sftp/engine/SFTPLink.h"
#include "app/window/chrome/AutoSelectTextField.h"

namespace tarnwick::app::window {
namespace {

// Turns the form's fields into the test and store steps that SourceEditor::save() runs on a
// worker, and carries a refused host key from one save to the next. The test writes an unknown key
// into offered_, connectFailure() moves it to shown_ on the GUI thread, and the next saveSteps()
// reads shown_ to decide which fingerprint to accept. The worker steps hold copies and shared
// pointers instead of the editor, so they never touch its widgets.
constexpr std::int64_t defaultPort = 22;

}  // namespace

// The port and start folder are not required: an empty port falls back to 22, and an empty folder
// means the home directory.
bool SFTPConnectionEditor::canSave(const Fields& f, bool adding) {
    return !f.name.isEmpty() && !f.host.isEmpty() && !f.username.isEmpty() &&
           (!adding || !f.password.isEmpty());
}

SFTPConnectionEditor::SFTPConnectionEditor(std::optional<SFTPConnection> existing, Options options,
                                           QWidget* parent)
    : StoredSourceEditor(QStringLiteral("SFTP Server"),
                         existing ? std::optional(existing->id) : std::nullopt, options.store,
                         parent),
      options_(std::move(options)) {
    const SFTPConnection shown = existing.value_or(SFTPConnection{});
    name_ = addField(QStringLiteral("Name"), q(shown.name), QStringLiteral("e.g. Build Server"));
    host_ = addField(QStringLiteral("Host"), q(shown.host),
                     QStringLiteral("192.168.1.20 or build.example.com"));
    port_ = addPortField(existing ? std::optional(existing->port) : std::nullopt, defaultPort);
    username_ = addField(QStringLiteral("Username"), q(shown.username));
    addPasswordRow();
    startPath_ = addField(QStringLiteral("Start folder (optional)"), q(shown.startPath),
                          QStringLiteral("blank = home directory"));
    // Must follow the last field, because it calls canSave(), which reads them all.
    finishForm();
}

SFTPConnectionEditor::Fields SFTPConnectionEditor::fields() const {
    // The values must follow the declaration order of Fields: all are QString, so a swapped pair
    // would still compile.
    return {name_->text(),     host_->text(),           port_->text(),
            username_->text(), passwordField()->text(), startPath_->text()};
}

bool SFTPConnectionEditor::canSave() const {
    return canSave(fields(), !existingID());
}

SourceEditor::SaveSteps SFTPConnectionEditor::saveSteps() {
    const Fields f = fields();
    // Text that is not a whole number gives the default: "" or "abc" becomes 22, "2222" stays
    // 2222. The range is not checked here, so "70000" passes through.
    const SFTPCredentials credentials{f.host.toStdString(), portFromText(f.port, defaultPort),
                                      f.username.toStdString(), f.password.toStdString(),
                                      f.startPath.toStdString()};
    SFTPConnectionStore* target = &store();
    // Shared by the store step, which fills it on the worker, and the stored step, which reads it
    // afterwards.
    auto result = std::make_shared<SFTPConnection>();
    SaveSteps steps;
    // A blank password is possible only when editing; there is then nothing to log in with, so the
    // record is stored without a test.
    if (!credentials.password.empty()) {
        SFTPSession::Options session = options_.session;
        std::optional<std::string> trusted;
        // Consent holds for one host and port. Changing either after the fingerprint was shown
        // leaves trusted empty, and the key is refused and shown again.
        if (shown_ && shown_->host == credentials.host && shown_->port == credentials.port) {
            trusted = shown_->fingerprint;
        }
        // Clears the shared value, not the pointer, so that a key found afterwards can only come
        // from this test.
        offered_->reset();
        session.acceptNewHostKey = [offered = offered_, trusted,
                                    credentials](const std::string& fingerprint) {
            // An empty trusted equals no fingerprint. If key A was shown, A is accepted, while B
            // is recorded and refused.
            if (trusted == fingerprint) {
                return true;
            }
            *offered = SeenKey{credentials.host, credentials.port, fingerprint};
            return false;
        };
        // Copies session, so the key callback has to be set before this. The listing's result is
        // dropped; it only proves that the start folder can be read.
        steps.test = [credentials, session] {
            auto connection = SFTPSession::connect(credentials, session);
            connection->list(connection->realPath(credentials.startPath));
            connection->close();
        };
    }
    steps.store = [target, result, id = existingID(), name = f.name.toStdString(), credentials] {
        *result =
            target->upsertServer(id, name, credentials.host, credentials.port, credentials.username,
                                 credentials.password, credentials.startPath);
    };
    steps.stored = [this, result] {
        shown_.reset();
        emit saved(*result);
    };
    return steps;
}

QString SFTPConnectionEditor::connectFailure(std::exception_ptr error) {
    QString text = messageOf(error);
    // Empty when the test failed for another reason, such as a wrong password after the key was
    // accepted; shown_ then stays, and the next Save still trusts that key.
    if (*offered_) {
        shown_ = **offered_;
        offered_->reset();
        text += QStringLiteral(" If this is the server's key, press Save again to trust it.");
    }
    return text;
}

}  // namespace tarnwick::app::window
