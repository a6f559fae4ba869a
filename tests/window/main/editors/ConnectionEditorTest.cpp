// The device connection editor: its enabling rule and host check as tables, the form in its
// states, and saves against the drive emulator (login refused, stored, kept password, cancelled
// while in flight, the self-signed pin).
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include "app/guithread/Tasks.h"
#include "app/window/chrome/AutoSelectTextField.h"
#include "app/window/chrome/Palette.h"
#include "app/window/main/editors/ConnectionEditor.h"
#include "kit/DefaultsTlsPinStore.h"
#include "platform/http/HttpClient.h"
#include "tests/support/DriveEmulator.h"
#include "tests/window/Screens.h"
#include "tests/window/ShellRig.h"

using namespace tarnwick;
using app::window::AutoSelectTextField;
using app::window::ConnectionEditor;

namespace {

// Replaces the contents of the four text fields and leaves the insecure TLS switch as it is, so
// tests that need the switch set it themselves. Setting text this way emits textChanged but not
// textEdited, so the Save button has to react to the former.
void fill(ConnectionEditor& editor, const QString& name, const QString& host, const QString& user,
          const QString& password) {
    editor.nameField()->setText(name);
    editor.hostField()->setText(host);
    editor.usernameField()->setText(user);
    editor.passwordField()->setText(password);
}

QString q(const std::string& s) {
    return QString::fromStdString(s);
}

}  // namespace

// Two kinds of test share this class: tables that call the editor's static rules without a form,
// and tests that drive a real form. In the latter the login test runs on a worker, so results are
// polled and the immediate effects of save() are checked straight after the call.
class ConnectionEditorTest : public QObject {
    Q_OBJECT
private slots:
    // Applied once before the first test, so every rendered state uses the same look.
    void initTestCase() { app::window::applyDarkLook(*qApp); }
    // A worker still running a view's call must not outlive the rig the call reaches.
    void cleanup() { app::workerPool().waitForDone(); }

    // The rule asks whether enough has been entered to try a save; whether the host is usable is
    // decided later by checkedHost(). The last input column, `adding`, matters for a blank
    // password.
    void canSave_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("host");
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("password");
        QTest::addColumn<bool>("adding");
        QTest::addColumn<bool>("expected");
        QTest::newRow("all filled") << "N"
                                    << "https://h"
                                    << "u"
                                    << "p" << true << true;
        QTest::newRow("bare https:// prefix") << "N"
                                              << "https://"
                                              << "u"
                                              << "p" << true << false;
        QTest::newRow("http:// alone passes the rule") << "N"
                                                       << "http://"
                                                       << "u"
                                                       << "p" << true << true;
        QTest::newRow("no name") << ""
                                 << "https://h"
                                 << "u"
                                 << "p" << true << false;
        QTest::newRow("no host") << "N"
                                 << ""
                                 << "u"
                                 << "p" << true << false;
        QTest::newRow("no user") << "N"
                                 << "https://h"
                                 << ""
                                 << "p" << true << false;
        QTest::newRow("adding, no password") << "N"
                                             << "https://h"
                                             << "u"
                                             << "" << true << false;
        // Same fields as the row before, with `adding` false: a blank password is acceptable for a
        // saved device, because it means keeping the stored one.
        QTest::newRow("editing, no password keeps it") << "N"
                                                       << "https://h"
                                                       << "u"
                                                       << "" << false << true;
        // Nothing is trimmed: a single space is a non-empty text, so name, user and password made
        // of one space still pass.
        QTest::newRow("spaces count as filled") << " "
                                                << "https://h"
                                                << " "
                                                << " " << true << true;
    }
    void canSave() {
        QFETCH(QString, name);
        QFETCH(QString, host);
        QFETCH(QString, user);
        QFETCH(QString, password);
        QFETCH(bool, adding);
        QFETCH(bool, expected);
        // The braces fill the field values in the order name, host, user, password. All four are
        // strings, so a swapped pair would compile without complaint.
        QCOMPARE(ConnectionEditor::canSave({name, host, user, password}, adding), expected);
    }

    // Besides accepting or refusing, the check determines the text that gets stored, so accepted
    // rows state the exact result.
    void hostCheck_data() {
        QTest::addColumn<QString>("host");
        QTest::addColumn<QString>("stored");  // empty: refused
        QTest::newRow("https") << "https://nas.local"
                               << "https://nas.local";
        QTest::newRow("http stays allowed") << "http://10.0.0.2:8080/"
                                            << "http://10.0.0.2:8080/";
        QTest::newRow("capital scheme") << "HTTPS://Nas.Local:8443"
                                        << "https://nas.local:8443";
        QTest::newRow("bare host name") << "nas.local"
                                        << "";
        // Three slashes leave the host empty and make "/p" the path. The scheme is fine, so this
        // row covers the missing host by itself.
        QTest::newRow("no host part") << "https:///p"
                                      << "";
        QTest::newRow("http:// alone") << "http://"
                                       << "";
        QTest::newRow("other scheme") << "ftp://nas.local"
                                      << "";
        // The two rows with spaces pin down strict parsing: a lenient parser could encode or trim
        // the space and accept an address the user did not type.
        QTest::newRow("not repaired: space") << "https://my nas"
                                             << "";
        QTest::newRow("not repaired: leading space") << " https://nas"
                                                     << "";
    }
    void hostCheck() {
        QFETCH(QString, host);
        QFETCH(QString, stored);
        const auto url = ConnectionEditor::checkedHost(host);
        // A refused host has no URL to print, so it is mapped to an empty string, which compares
        // equal to the empty `stored` cell of the refused rows.
        QCOMPARE(url ? url->toString(QUrl::FullyEncoded) : QString(), stored);
    }

    void addingState() {
        test::ShellRig rig;
        // Passing nullopt instead of a saved device puts the editor into its adding mode, which
        // decides the title, the password label and whether a password is required.
        ConnectionEditor editor(std::nullopt, rig.services.devices);
        editor.resize(480, 420);
        QCOMPARE(editor.titleLabel()->text(), QStringLiteral("Add NAS"));
        QCOMPARE(editor.hostField()->text(), QStringLiteral("https://"));
        QCOMPARE(editor.nameField()->placeholderText(), QStringLiteral("e.g. Colo NAS"));
        QVERIFY(editor.hostField()->placeholderText().startsWith("https://"));
        QCOMPARE(editor.passwordLabel()->text(), QStringLiteral("Password"));
        QCOMPARE(editor.passwordField()->echoMode(), QLineEdit::Password);
        QCOMPARE(editor.insecureSwitch()->text(),
                 QStringLiteral("Allow insecure TLS (connecting by IP)"));
        QVERIFY(!editor.insecureSwitch()->isChecked());
        QVERIFY(!editor.saveButton()->isEnabled());
        QVERIFY(editor.cancelButton()->isEnabled());
        QVERIFY(!editor.errorLabel()->isVisibleTo(&editor));
        test::saveScreen(editor, "editor-add-empty");
        fill(editor, "Colo", "https://nas.local", "alice", "pw");
        // No event loop turn is needed between filling the fields and this check, so the button
        // follows the text at once.
        QVERIFY(editor.saveButton()->isEnabled());
        test::saveScreen(editor, "editor-add-filled");
    }

    void editingState() {
        test::ShellRig rig;
        // The last member of the record is the insecure TLS choice. It is true here so that the
        // switch check below shows the saved value being loaded, not the default of a new form.
        ConnectionEditor editor(
            kit::ServerConnection{"ID1", "Colo", "https://10.0.0.2", "bob", true},
            rig.services.devices);
        editor.resize(480, 420);
        QCOMPARE(editor.titleLabel()->text(), QStringLiteral("Edit NAS"));
        QCOMPARE(editor.nameField()->text(), QStringLiteral("Colo"));
        QCOMPARE(editor.hostField()->text(), QStringLiteral("https://10.0.0.2"));
        QCOMPARE(editor.usernameField()->text(), QStringLiteral("bob"));
        // The stored password is not put into the form. The blank field goes with the label's
        // "leave blank to keep", and Save is enabled regardless because this is an edit.
        QCOMPARE(editor.passwordField()->text(), QString());
        QCOMPARE(editor.passwordLabel()->text(), QStringLiteral("Password (leave blank to keep)"));
        QVERIFY(editor.insecureSwitch()->isChecked());
        QVERIFY(editor.saveButton()->isEnabled());
        test::saveScreen(editor, "editor-edit");
    }

    void hostRefused() {
        test::ShellRig rig;
        ConnectionEditor editor(std::nullopt, rig.services.devices);
        editor.resize(480, 420);
        QSignalSpy saved(&editor, &ConnectionEditor::saved);
        // "nas.local" is non-empty and therefore passes canSave(), so the refusal has to come from
        // the host check inside save().
        fill(editor, "Colo", "nas.local", "alice", "pw");
        editor.save();
        QCOMPARE(editor.error(),
                 std::optional(QStringLiteral("Host must be an http:// or https:// URL.")));
        // The checks follow save() without waiting: a bad host is refused before any background
        // login starts, so the editor is not validating and Save is available again immediately.
        QVERIFY(!editor.isValidating());
        QVERIFY(editor.errorLabel()->isVisibleTo(&editor));
        QVERIFY(editor.saveButton()->isEnabled());
        QCOMPARE(saved.count(), 0);
        QVERIFY(rig.connections.servers().empty());
        test::saveScreen(editor, "editor-error-host");
    }

    // A refused login stores nothing and shows the error's diagnostic form; the next save clears
    // the message first.
    void loginRefused() {
        test::DriveEmulator emulator;
        test::ShellRig rig;
        ConnectionEditor editor(std::nullopt, rig.services.devices);
        editor.resize(480, 460);
        // The address is right and the password wrong, so the request reaches the emulator and the
        // refusal comes from the login itself.
        fill(editor, "Colo", q(emulator.baseURL()), "alice", "wrong");
        editor.save();
        // The validating state begins before save() returns. Save is disabled meanwhile, so the
        // button cannot start a second run, while Cancel stays available as the way out.
        QVERIFY(editor.isValidating());
        QVERIFY(!editor.saveButton()->isEnabled());
        QVERIFY(editor.cancelButton()->isEnabled());
        test::saveScreen(editor, "editor-validating");
        QTRY_VERIFY(!editor.isValidating());
        QVERIFY(editor.error().has_value());
        // The prefix separates a refused login from the other failures shown in the same label.
        // The text after "status: " is left open, so the test does not depend on the exact code.
        QVERIFY2(editor.error()->startsWith("Login failed: loginFailed(status: "),
                 qPrintable(*editor.error()));
        QVERIFY(rig.connections.servers().empty());
        test::saveScreen(editor, "editor-error-login");

        editor.passwordField()->setText(q(emulator.password()));
        // Attached after the refused attempt, so the count of 1 belongs to the second save.
        QSignalSpy saved(&editor, &ConnectionEditor::saved);
        editor.save();
        // Checked directly after save(), while the outcome is still unknown: the old message must
        // not stay visible during the new attempt.
        QVERIFY(!editor.error().has_value());
        QTRY_COMPARE(saved.count(), 1);
    }

    void storedAfterLogin() {
        test::DriveEmulator emulator;
        test::ShellRig rig;
        ConnectionEditor editor(std::nullopt, rig.services.devices);
        QSignalSpy saved(&editor, &ConnectionEditor::saved);
        // The stored host is the parsed URL's absolute text.
        const QString typed = q(emulator.baseURL()).replace("http://", "HTTP://");
        fill(editor, "Colo", typed, "alice", q(emulator.password()));
        editor.save();
        QTRY_COMPARE(saved.count(), 1);
        QVERIFY(!editor.isValidating());
        const auto servers = rig.connections.servers();
        QCOMPARE(servers.size(), std::size_t(1));
        QCOMPARE(q(servers[0].host), q(emulator.baseURL()));
        QCOMPARE(servers[0].name, std::string("Colo"));
        // saved[0][0] is the first argument of the first emission. Listeners receive the record as
        // stored, including its new ID, and need not look it up again.
        QCOMPARE(saved[0][0].value<kit::ServerConnection>(), servers[0]);
        // One save costs one login: storing the device must not log in a second time.
        QCOMPARE(emulator.requests(test::RequestKind::login).size(), std::size_t(1));
    }

    // Editing with a blank password keeps the stored one and never contacts the device.
    void blankPasswordKeepsStored() {
        test::ShellRig rig;
        // No emulator runs in this test, so a login attempt at this address would have nothing
        // prepared to answer it and the save would not succeed.
        const auto existing = rig.connections.upsertServer(
            std::nullopt, "Colo", "http://127.0.0.1:9", "alice", "kept", false);
        ConnectionEditor editor(existing, rig.services.devices);
        QSignalSpy saved(&editor, &ConnectionEditor::saved);
        // Name is the one field that changes. The address stays as it was, which is the condition
        // for keeping the password with a blank field.
        editor.nameField()->setText("Colo 2");
        editor.save();
        QTRY_COMPARE(saved.count(), 1);
        const auto stored = rig.storedServer(existing.id);
        QVERIFY(stored.has_value());
        QCOMPARE(stored->name, std::string("Colo 2"));
        QCOMPARE(stored->password, std::string("kept"));
        // Still one device: the existing ID led to an update of the record and not to a second
        // entry.
        QCOMPARE(rig.connections.servers().size(), std::size_t(1));
    }

    // What is stored is what the login test tried: fields changed while the test runs are not
    // read again; they stay editable for the next save.
    void storesTheFieldsAsTested() {
        test::DriveEmulator emulator;
        // Delays the login answer by 1500 milliseconds, which leaves time to change the fields
        // while the test is in flight.
        emulator.delay(test::RequestKind::login, 1500);
        test::ShellRig rig;
        ConnectionEditor editor(std::nullopt, rig.services.devices);
        editor.resize(480, 460);
        QSignalSpy saved(&editor, &ConnectionEditor::saved);
        fill(editor, "Colo", q(emulator.baseURL()), "alice", q(emulator.password()));
        editor.save();
        // Waiting until the emulator has seen the request guarantees that the original values were
        // already sent before the fields are overwritten.
        QTRY_COMPARE(emulator.requests(test::RequestKind::login).size(), std::size_t(1));
        QVERIFY(editor.isValidating());
        QVERIFY(editor.usernameField()->isEnabled());
        // Every field gets a different value, and the switch is flipped as well, so any one that
        // was read again after the login test would show up in the stored record below.
        fill(editor, "Other", "http://127.0.0.1:9", "mallory", "untested");
        editor.insecureSwitch()->setChecked(true);
        test::saveScreen(editor, "editor-validating-edited");
        // Given 10 seconds instead of the macro's default of 5, since the delayed answer already
        // takes up part of the time.
        QTRY_VERIFY_WITH_TIMEOUT(!editor.isValidating(), 10000);
        QVERIFY2(!editor.error(), qPrintable(editor.error().value_or("")));
        QCOMPARE(saved.count(), 1);
        // Both copies are checked, the one carried by the signal and the one read back from
        // storage, because each could have been built from the changed form separately.
        const auto server = saved[0][0].value<kit::ServerConnection>();
        const auto stored = rig.storedServer(server.id);
        QVERIFY(stored.has_value());
        QCOMPARE(q(stored->name), QStringLiteral("Colo"));
        QCOMPARE(q(stored->host), q(emulator.baseURL()));
        QCOMPARE(q(stored->username), QStringLiteral("alice"));
        QCOMPARE(q(stored->password), q(emulator.password()));
        QVERIFY(!stored->allowInsecureTLS);
        QCOMPARE(server.name, std::string("Colo"));
        QCOMPARE(server.username, std::string("alice"));
        QVERIFY(!server.allowInsecureTLS);
        // The later edits did not trigger another login, so the stored values are the ones covered
        // by that single request.
        QCOMPARE(emulator.requests(test::RequestKind::login).size(), std::size_t(1));
    }

    // A saved device's password is kept with a blank field only while the device stays where it
    // was: a changed address needs the password, which the login test then tries there.
    void blankPasswordForAnotherHost_data() {
        // The last three rows change port, host and scheme one at a time, so each is shown to be
        // enough on its own to require the password. The row in capitals is the same address once
        // parsed and must not be refused.
        QTest::addColumn<QString>("host");
        QTest::addColumn<bool>("refused");
        QTest::newRow("unchanged") << "http://127.0.0.1:9" << false;
        QTest::newRow("the same, written otherwise") << "HTTP://127.0.0.1:9" << false;
        QTest::newRow("another port") << "http://127.0.0.1:10" << true;
        QTest::newRow("another host") << "http://127.0.0.2:9" << true;
        QTest::newRow("https instead of http") << "https://127.0.0.1:9" << true;
    }
    void blankPasswordForAnotherHost() {
        QFETCH(QString, host);
        QFETCH(bool, refused);
        test::ShellRig rig;
        const auto existing = rig.connections.upsertServer(
            std::nullopt, "Colo", "http://127.0.0.1:9", "alice", "kept", false);
        ConnectionEditor editor(existing, rig.services.devices);
        editor.resize(480, 420);
        QSignalSpy saved(&editor, &ConnectionEditor::saved);
        editor.hostField()->setText(host);
        editor.save();
        // Serves both outcomes: a refusal has already finished at this point, while an accepted
        // save still completes in the background.
        QTRY_VERIFY(!editor.isValidating());
        const auto stored = rig.storedServer(existing.id);
        QVERIFY(stored.has_value());
        // Checked ahead of the branch because it holds either way: neither a refusal nor a save
        // with a blank field may change or clear the stored password.
        QCOMPARE(stored->password, std::string("kept"));
        if (refused) {
            QCOMPARE(
                editor.error(),
                std::optional(QStringLiteral("Enter the password to connect to the new host.")));
            QCOMPARE(saved.count(), 0);
            // The record must not be half updated: when the password is missing, the new address
            // is not stored either.
            QCOMPARE(stored->host, std::string("http://127.0.0.1:9"));
            QVERIFY(editor.saveButton()->isEnabled());
            test::saveScreen(editor, "editor-error-new-host");
        } else {
            QVERIFY2(!editor.error(), qPrintable(editor.error().value_or("")));
            QCOMPARE(saved.count(), 1);
            QCOMPARE(stored->host, std::string("http://127.0.0.1:9"));
        }
    }

    void keychainWriteFails() {
        test::DriveEmulator emulator;
        test::ShellRig rig;
        // Makes every write to the keychain fail while the login still succeeds, so the failure
        // comes after the login test, at the point of storing.
        rig.keychain.failAlways(platform::MemoryKeychain::Operation::store, 5, "locked");
        ConnectionEditor editor(std::nullopt, rig.services.devices);
        fill(editor, "Colo", q(emulator.baseURL()), "alice", q(emulator.password()));
        editor.save();
        QTRY_VERIFY(!editor.isValidating());
        QVERIFY(editor.error().has_value());
        // A different prefix from the "Login failed: " of a refused login tells the user that the
        // device accepted the password and the saving went wrong. The keychain's own text,
        // "locked", is passed through.
        QVERIFY2(editor.error()->startsWith("Could not save: "), qPrintable(*editor.error()));
        QVERIFY(editor.error()->contains("locked"));
        // The form keeps its contents, so the save can be tried again without retyping.
        QCOMPARE(editor.nameField()->text(), QStringLiteral("Colo"));
    }

    // Cancel during the login test: nothing is stored and saved() never comes.
    void cancelStopsSave() {
        test::DriveEmulator emulator;
        emulator.delay(test::RequestKind::login, 1500);
        test::ShellRig rig;
        // Created with new because the test deletes the editor itself, while work it started may
        // still be finishing.
        auto* editor = new ConnectionEditor(std::nullopt, rig.services.devices);
        QSignalSpy saved(editor, &ConnectionEditor::saved);
        QSignalSpy cancelled(editor, &ConnectionEditor::cancelled);
        fill(*editor, "Colo", q(emulator.baseURL()), "alice", q(emulator.password()));
        editor->save();
        // Cancelling has to happen while the login is in flight. Without this wait the cancel
        // could come before the request was sent, and the late answer would go untested.
        QTRY_COMPARE(emulator.requests(test::RequestKind::login).size(), std::size_t(1));
        editor->cancel();
        QCOMPARE(cancelled.count(), 1);
        // The login answer arrives after the cancel; wait until it has been sent.
        QTRY_VERIFY_WITH_TIMEOUT(emulator.requests(test::RequestKind::login).front().status != 0,
                                 10000);
        // Attached before deleteLater(), whose deletion happens once the event loop runs; wait()
        // turns that loop and returns when the editor is gone.
        QSignalSpy destroyed(editor, &QObject::destroyed);
        editor->deleteLater();
        QVERIFY(destroyed.wait());
        // Delivers events still queued after the deletion, so a late completion that tried to emit
        // or store would have had its chance before the final checks.
        QCoreApplication::processEvents();
        QCOMPARE(saved.count(), 0);
        QVERIFY(rig.connections.servers().empty());
    }

    // With the self-signed opt-in, saving after a login test pins what that test saw, replacing
    // an older pin (a renewed certificate).
    void insecureSavePinsSeenCertificate() {
        test::DriveEmulator emulator({.https = true});
        test::ShellRig rig;
        // The pin is filed under a key derived from the device's endpoint. Building it with the
        // same two functions the application provides lets the test plant and read the pin without
        // spelling out the key's format.
        const std::string key =
            kit::DefaultsTlsPinStore::key(platform::HttpClient::endpointOf(emulator.baseURL()));
        // An older pin for the same endpoint. If it were enforced during the login test, the save
        // would fail with a mismatch, and if it were left in place, the comparison at the end
        // would find it unchanged.
        rig.defaults.setString(key, "sha256//stale");
        ConnectionEditor editor(std::nullopt, rig.services.devices);
        QSignalSpy saved(&editor, &ConnectionEditor::saved);
        fill(editor, "Self", q(emulator.baseURL()), "alice", q(emulator.password()));
        editor.insecureSwitch()->setChecked(true);
        editor.save();
        QTRY_VERIFY_WITH_TIMEOUT(!editor.isValidating(), 10000);
        QVERIFY2(!editor.error(), qPrintable(editor.error().value_or("")));
        QCOMPARE(saved.count(), 1);
        const auto pin = rig.defaults.getString(key);
        QVERIFY(pin.has_value());
        // rfind() with position 0 can match at the very start alone, so this tests the prefix. The
        // hash itself is not compared, just that it differs from the stale one.
        QVERIFY(pin->rfind("sha256//", 0) == 0);
        QVERIFY(*pin != "sha256//stale");
        // The store's own clients now get through with that pin.
        auto client = rig.connections.makeClient(saved[0][0].value<kit::ServerConnection>().id);
        QVERIFY(client);
        client->login();
    }

    // Without the opt-in a self-signed device is refused by the login test.
    void selfSignedRefusedWithoutOptIn() {
        test::DriveEmulator emulator({.https = true});
        test::ShellRig rig;
        ConnectionEditor editor(std::nullopt, rig.services.devices);
        // fill() does not touch the switch, so it keeps its default of off, which is the condition
        // under test.
        fill(editor, "Self", q(emulator.baseURL()), "alice", q(emulator.password()));
        editor.save();
        QTRY_VERIFY_WITH_TIMEOUT(!editor.isValidating(), 10000);
        QVERIFY(editor.error().has_value());
        // The failure is a transport error from curl, unlike the "loginFailed(status: " of a wrong
        // password: the connection was refused before the device could judge the login.
        QVERIFY2(editor.error()->startsWith("Login failed: HttpTransportError(domain: \"curl\""),
                 qPrintable(*editor.error()));
        QVERIFY(rig.connections.servers().empty());
    }

    void autoSelectOnEachFocus() {
        QWidget window;
        // The plain line edit is created first, so it comes before the field under test in the tab
        // order and pressing Tab moves from one to the other.
        auto* first = new QLineEdit(&window);
        auto* field = new AutoSelectTextField("Name", "old value", {}, &window);
        field->move(0, 40);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        // The second round matters: the field must select its text again when focus returns, not
        // just the first time.
        for (int round = 0; round < 2; ++round) {
            first->setFocus();
            QTRY_VERIFY(first->hasFocus());
            QTest::keyClick(&window, Qt::Key_Tab);
            QTRY_VERIFY(field->hasFocus());
            // Polled separately from the focus, because the selection may be made slightly after
            // the focus arrives.
            QTRY_COMPARE(field->selectedText(), QStringLiteral("old value"));
            QCOMPARE(field->text(), QStringLiteral("old value"));
        }
        // With the old text selected, one key replaces it: the result is "x", where a mere cursor
        // at the end would give "old valuex".
        QTest::keyClick(field, Qt::Key_X);
        QCOMPARE(field->text(), QStringLiteral("x"));
        // An empty field selects nothing and types as usual.
        field->clear();
        first->setFocus();
        QTest::keyClick(&window, Qt::Key_Tab);
        QTRY_VERIFY(field->hasFocus());
        // Two characters are typed on purpose: if the field selected its text again after the
        // first one, the second would replace it and leave "b".
        QTest::keyClicks(field, "ab");
        QCOMPARE(field->text(), QStringLiteral("ab"));
    }
};

// Generates main() with a QApplication for the widgets. The include below it pulls in the
// generated code for the Q_OBJECT class, which is defined in this .cpp file.
QTEST_MAIN(ConnectionEditorTest)
#include "ConnectionEditorTest.moc"
