// The connection editor: its form, the enabling rule, and the save with its login test.
//
// save():
//   1. snapshot            every field and the opt-in read once, now; nothing typed later is
//                          used (the form stays editable for the next save)
//   2. error cleared, validating on (the save button shows a spinner and is disabled)
//   3. host check          not an http(s) URL with a host: "Host must be ..." and stop
//   4. new host            a saved device whose URL changed needs the password: a blank one
//                          shows "Enter the password ..." and stops (the stored password of one
//                          host never goes to another untested)
//   5. login test          only with a password, on a worker, throw-away client:
//                          a failure shows "Login failed: " + its diagnostic form and stops
//   6. store               on a worker, the snapshot as tested; a failure shows
//                          "Could not save: " + its message (with the self-signed opt-in, the
//                          pin the test saw is adopted)
//   7. saved(server), validating off
// Cancel stops a save in flight: the login is cancelled, the store is not started, and nothing
// the worker returns touches the editor once it is gone.
#include "app/window/main/editors/ConnectionEditor.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

#include "app/guithread/QtText.h"
#include "app/window/chrome/AutoSelectTextField.h"
#include "app/window/main/editors/DeviceDirectory.h"
#include "app/window/main/editors/EditorChrome.h"
#include "kit/UnifiDriveError.h"
#include "platform/Cancelled.h"
#include "platform/http/HttpTransportError.h"

namespace tarnwick::app::window {
namespace {

// Stop a store that has not started once the editor was cancelled.
struct CancelledBeforeStore {};

}  // namespace

bool ConnectionEditor::canSave(const Fields& f, bool adding) {
    return !f.name.isEmpty() && !f.host.isEmpty() && f.host != QStringLiteral("https://") &&
           !f.username.isEmpty() && (!adding || !f.password.isEmpty());
}

std::optional<QUrl> ConnectionEditor::checkedHost(const QString& host) {
    const QUrl url(host, QUrl::StrictMode);
    if (!url.isValid() || url.scheme().isEmpty() || url.host().isEmpty()) {
        return std::nullopt;
    }
    const QString scheme = url.scheme().toLower();
    if (scheme != QStringLiteral("http") && scheme != QStringLiteral("https")) {
        return std::nullopt;
    }
    return url;
}

QString ConnectionEditor::diagnosticDescription(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const kit::UnifiDriveError& e) {
        return q(e.describe());
    } catch (const platform::HttpTransportError& e) {
        return QStringLiteral("HttpTransportError(domain: \"curl\", code: %1, message: \"%2\")")
            .arg(e.curlCode())
            .arg(QString::fromUtf8(e.what()));
    } catch (...) {
        return messageOf(std::current_exception());
    }
}

std::string ConnectionEditor::storedForm(const std::string& host) {
    const auto url = checkedHost(q(host));
    return url ? url->toString(QUrl::FullyEncoded).toStdString() : host;
}

ConnectionEditor::ConnectionEditor(std::optional<kit::ServerConnection> existing,
                                   std::shared_ptr<DeviceDirectory> devices, QWidget* parent)
    : EditorForm(parent), existing_(std::move(existing)), devices_(std::move(devices)) {
    const bool adding = !existing_;
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(20, 18, 20, 18);
    column->setSpacing(14);

    title_ = editorTitle(adding ? QStringLiteral("Add NAS") : QStringLiteral("Edit NAS"));
    column->addWidget(title_);

    name_ = new AutoSelectTextField(QStringLiteral("Name"), adding ? QString() : q(existing_->name),
                                    QStringLiteral("e.g. Colo NAS"));
    host_ = new AutoSelectTextField(QStringLiteral("Host"),
                                    adding ? QStringLiteral("https://") : q(existing_->host),
                                    QStringLiteral("https://nas.example.lan"));
    username_ = new AutoSelectTextField(QStringLiteral("Username"),
                                        adding ? QString() : q(existing_->username));
    makePasswordRow(!adding);
    insecure_ = new QCheckBox(QStringLiteral("Allow insecure TLS (connecting by IP)"));
    insecure_->setChecked(!adding && existing_->allowInsecureTLS);

    auto* form = new QFormLayout;
    form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    form->setLabelAlignment(Qt::AlignRight | Qt::AlignVCenter);
    form->setHorizontalSpacing(12);
    form->setVerticalSpacing(8);
    for (auto* field : {name_, host_, username_}) {
        form->addRow(field->titleKey(), field);
    }
    form->addRow(passwordLabel(), passwordField());
    form->addRow(QString(), insecure_);
    column->addLayout(form);

    addFooter(*column, nullptr);

    for (auto* field : {static_cast<QLineEdit*>(name_), static_cast<QLineEdit*>(host_),
                        static_cast<QLineEdit*>(username_), passwordField()}) {
        connect(field, &QLineEdit::textChanged, this, &ConnectionEditor::updateSaveButton);
    }
    updateSaveButton();
}

ConnectionEditor::~ConnectionEditor() {
    inFlight_.cancel();
}

ConnectionEditor::Fields ConnectionEditor::fields() const {
    return {name_->text(), host_->text(), username_->text(), passwordField()->text()};
}

bool ConnectionEditor::canSave() const {
    return canSave(fields(), !existing_);
}

void ConnectionEditor::save() {
    if (ended_ || isValidating() || !canSave()) {
        return;
    }
    const Snapshot snapshot{fields(), insecure_->isChecked()};
    setError(std::nullopt);
    setValidating(true);
    const auto url = checkedHost(snapshot.fields.host);
    if (!url) {
        fail(QStringLiteral("Host must be an http:// or https:// URL."));
        return;
    }
    const std::string host = url->toString(QUrl::FullyEncoded).toStdString();
    if (snapshot.fields.password.isEmpty()) {
        if (existing_ && host != storedForm(existing_->host)) {
            fail(QStringLiteral("Enter the password to connect to the new host."));
            return;
        }
        store(snapshot, host, std::nullopt);
        return;
    }
    inFlight_ = runTask(
        this,
        [devices = devices_, host, user = snapshot.fields.username.toStdString(),
         password = snapshot.fields.password.toStdString(),
         insecure = snapshot.allowInsecureTLS](std::stop_token stop) {
            return devices->testLogin(host, user, password, insecure, stop);
        },
        [this, snapshot, host](DeviceDirectory::LoginTrial trial) {
            if (!ended_) {
                store(snapshot, host, std::move(trial.seenPin));
            }
        },
        [this](std::exception_ptr error) {
            if (ended_) {
                return;
            }
            fail(QStringLiteral("Login failed: ") + diagnosticDescription(error));
        });
}

void ConnectionEditor::store(const Snapshot& snapshot, const std::string& host,
                             std::optional<platform::TlsPin> seenPin) {
    const Fields& f = snapshot.fields;
    std::optional<std::string> id;
    if (existing_) {
        id = existing_->id;
    }
    const bool insecure = snapshot.allowInsecureTLS;
    inFlight_ = runTask(
        this,
        [devices = devices_, id, name = f.name.toStdString(), host, user = f.username.toStdString(),
         password = f.password.toStdString(), insecure,
         seenPin = std::move(seenPin)](std::stop_token stop) {
            if (stop.stop_requested()) {
                throw CancelledBeforeStore{};
            }
            return devices->upsertServer(id, name, host, user, password, insecure,
                                         insecure ? seenPin : std::nullopt);
        },
        [this](kit::ServerConnection server) {
            if (ended_) {
                return;
            }
            emit saved(server);
            setValidating(false);
        },
        [this](std::exception_ptr error) {
            if (ended_) {
                return;
            }
            try {
                std::rethrow_exception(error);
            } catch (const CancelledBeforeStore&) {
                setValidating(false);
            } catch (...) {
                fail(QStringLiteral("Could not save: ") + messageOf(std::current_exception()));
            }
        });
}

void ConnectionEditor::cancel() {
    ended_ = true;
    inFlight_.cancel();
    emit cancelled();
}

}  // namespace tarnwick::app::window
