// The SMB share editor: its fields, the enabling rule, the client test and the store.
//
// The test, on a worker, with a client of its own:
//   1. client for host and port (a port outside 1-65535 is refused here)
//   2. log in with the user name, the password and the domain (none when the field is empty)
//   3. connect the share
//   4. list the share's root with the pattern "*"; the entries are not used
//   5. disconnect, log off (their failures are no failure); the client is freed on every path
#include "app/window/main/editors/SMBConnectionEditor.h"

#include <QLineEdit>

#include "app/guithread/QtText.h"
#include "app/window/chrome/AutoSelectTextField.h"

namespace tarnwick::app::window {
namespace {

constexpr std::int64_t defaultPort = 445;

}  // namespace

bool SMBConnectionEditor::canSave(const Fields& f, bool adding) {
    return !f.name.isEmpty() && !f.host.isEmpty() && !f.shareName.isEmpty() &&
           !f.username.isEmpty() && (!adding || !f.password.isEmpty());
}

SMBConnectionEditor::SMBConnectionEditor(std::optional<SMBConnection> existing, Options options,
                                         QWidget* parent)
    : StoredSourceEditor(QStringLiteral("SMB Share"),
                         existing ? std::optional(existing->id) : std::nullopt, options.store,
                         parent),
      options_(std::move(options)) {
    const SMBConnection shown = existing.value_or(SMBConnection{});
    name_ = addField(QStringLiteral("Name"), q(shown.name), QStringLiteral("e.g. Studio NAS"));
    host_ = addField(QStringLiteral("Host"), q(shown.host),
                     QStringLiteral("192.168.1.10 or studio-nas.local"));
    port_ = addPortField(existing ? std::optional(existing->port) : std::nullopt, defaultPort);
    share_ = addField(QStringLiteral("Share"), q(shown.shareName), QStringLiteral("e.g. Media"));
    username_ = addField(QStringLiteral("Username"), q(shown.username));
    addPasswordRow();
    domain_ = addField(QStringLiteral("Domain (optional)"), q(shown.domain));
    finishForm();
}

SMBConnectionEditor::Fields SMBConnectionEditor::fields() const {
    return {name_->text(),     host_->text(),           port_->text(),  share_->text(),
            username_->text(), passwordField()->text(), domain_->text()};
}

bool SMBConnectionEditor::canSave() const {
    return canSave(fields(), !existingID());
}

SourceEditor::SaveSteps SMBConnectionEditor::saveSteps() {
    const Fields f = fields();
    SMBCredentials c{f.host.toStdString(),      portFromText(f.port, defaultPort),
                     f.shareName.toStdString(), f.username.toStdString(),
                     f.password.toStdString(),  f.domain.toStdString()};
    SMBConnectionStore* target = &store();
    auto result = std::make_shared<SMBConnection>();
    SaveSteps steps;
    if (!c.password.empty()) {
        steps.test = [c, client = options_.client] {
            SMBClient test(c.host, c.port, client);
            test.login(c.username, c.password, loginDomain(c.domain));
            try {
                test.connectShare(c.shareName);
                test.listDirectory("", "*");
            } catch (...) {
                test.disconnect();
                test.logoff();
                throw;
            }
            test.disconnect();
            test.logoff();
        };
    }
    steps.store = [target, result, id = existingID(), name = f.name.toStdString(), c] {
        *result = target->upsertShare(id, name, c.host, c.port, c.shareName, c.username, c.password,
                                      c.domain);
    };
    steps.stored = [this, result] { emit saved(*result); };
    return steps;
}

}  // namespace tarnwick::app::window
