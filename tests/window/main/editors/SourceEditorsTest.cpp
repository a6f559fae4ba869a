// The SFTP server and SMB share editors: the port text and enabling rules as tables, the forms in
// their states, saves against the real sshd and smbd (new and changed host keys, wrong password,
// unknown share, bad ports), the one snapshot a save tests and stores, and the left pane's source
// menu opening, closing and following them.
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <fstream>
#include <sstream>

#include "app/guithread/Tasks.h"
#include "app/transfers/DriveStore.h"
#include "app/window/chrome/AutoSelectTextField.h"
#include "app/window/chrome/Palette.h"
#include "app/window/main/FileListView.h"
#include "app/window/main/LeftPane.h"
#include "app/window/main/LeftSideModel.h"
#include "app/window/main/editors/SFTPConnectionEditor.h"
#include "app/window/main/editors/SMBConnectionEditor.h"
#include "tests/guithread/WorkerSettle.h"
#include "tests/support/TestEnv.h"
#include "tests/transfers/FakeDevice.h"
#include "tests/window/FakeSources.h"
#include "tests/window/Screens.h"

using namespace tarnwick;
using namespace tarnwick::app;
using namespace tarnwick::app::window;

namespace {

// Sets each titled field of the form; "Password" is the masked one.
void fill(SourceEditor& editor, const std::vector<std::pair<QString, QString>>& values) {
    // Titles are matched exactly as the form shows them. An unknown title records a failure naming
    // it, and the macro then returns from fill alone, so the later fields keep their old text.
    for (const auto& [title, text] : values) {
        // The password label reads differently when adding and when editing, so this key goes to
        // passwordField() and the same word works for both forms.
        if (title == QStringLiteral("Password")) {
            editor.passwordField()->setText(text);
        } else {
            QVERIFY2(editor.field(title) != nullptr, qPrintable(title));
            editor.field(title)->setText(text);
        }
    }
}

// Runs the event loop until the save is over, for at most 20 seconds, and returns false on a
// timeout. True says that the save ended, not that it succeeded, so callers look at error() or the
// store next.
bool saveEnds(SourceEditor& editor) {
    return QTest::qWaitFor([&] { return !editor.isValidating(); }, 20000);
}

QString q(const std::string& s) {
    return QString::fromStdString(s);
}

// The peers the tests start, as the editors' forms want them.
struct SSHPeer {
    // The variables are read when an SSHPeer is constructed, so a test that works with the fakes
    // alone does not ask for them.
    QString port = q(test::requireEnv("TARNWICK_SSH_PORT"));
    QString user = q(test::requireEnv("TARNWICK_SSH_USER"));
    QString password = q(test::requireEnv("TARNWICK_SSH_PASSWORD"));
    QString root = q(test::requireEnv("TARNWICK_SSH_ROOT"));
};
struct SMBPeer {
    QString port = q(test::requireEnv("TARNWICK_SMB_PORT"));
    QString user = q(test::requireEnv("TARNWICK_SMB_USER"));
    QString password = q(test::requireEnv("TARNWICK_SMB_PASSWORD"));
    QString share = q(test::requireEnv("TARNWICK_SMB_SHARE"));
};

// The stored password of a record, as the keychain item holds it: the stores hand passwords to no
// caller beyond the credentials call.
std::string sftpPassword(const SFTPConnectionStore& store, const std::string& id) {
    // The marker keeps a missing credentials item apart from one that holds an empty password,
    // which would otherwise compare alike.
    const auto c = store.credentials(id);
    return c ? c->password : std::string("<none>");
}

// An SMB link whose root listings wait at the gate, so a test can act while a save runs.
class GatedSMBLink : public test::FakeSMBLink {
public:
    // The gate is held by reference and has to outlive the link. Here it belongs to the test's
    // sources, which cleanup() drops after the worker pool has finished.
    GatedSMBLink(test::FakeSMBState& s, test::ListingGate& gate) : FakeSMBLink(s), gate_(gate) {}
    std::vector<SMBDirEntry> listDirectory(const std::string& p) override {
        // Waits before the fake answers, so the save stays in its validating state until the test
        // releases the gate. This blocks a thread other than the test's, since save() returns
        // while the gate is held.
        gate_.wait(p);
        return FakeSMBLink::listDirectory(p);
    }

private:
    test::ListingGate& gate_;
};

}  // namespace

// Qt Test runs the private slots as tests: a slot ending in _data fills the table for the slot of
// the same name, which then runs once per row. init() and cleanup() go around each row, so no row
// sees stores, counters or host keys left by another.
class SourceEditorsTest : public QObject {
    Q_OBJECT

    std::unique_ptr<test::FakeSources> sources;
    // Holds the known_hosts file of the tests that use the real SSH server, so a key trusted in
    // one test is unknown again in the next.
    std::unique_ptr<test::TempDir> dir;

    // Sets just the store and the known hosts path. The other session options keep their defaults,
    // which is what takes the editor to a real server.
    SFTPConnectionEditor::Options realSFTP() {
        SFTPConnectionEditor::Options o;
        o.store = &sources->servers;
        o.session.knownHostsFile = dir->path() / "known_hosts";
        return o;
    }
    SFTPConnectionEditor::Options fakeSFTP() {
        SFTPConnectionEditor::Options o = realSFTP();
        // Replaces the whole session, including the known hosts path that realSFTP() has just set;
        // from there on only the store is shared with the real variant.
        o.session = sources->sftpOptions().session;
        return o;
    }
    SMBConnectionEditor::Options realSMB() { return {.store = &sources->shares}; }
    SMBConnectionEditor::Options fakeSMB() {
        // Each call makes a new link over the same fake state, so counters and recorded settings
        // add up across links. The lambda reaches the state through this when it is called, so
        // sources must exist for as long as a worker may still ask for a link.
        return {.store = &sources->shares, .client = {.makeLink = [this] {
                                               return std::make_unique<GatedSMBLink>(sources->smb,
                                                                                     sources->gate);
                                           }}};
    }

private slots:
    // Applied once to the application, before the first test, so the saved screens share one look.
    void initTestCase() { applyDarkLook(*qApp); }
    // Runs before each table row as well as each plain test, so counts such as connects start
    // afresh and can be compared with exact numbers.
    void init() {
        sources = std::make_unique<test::FakeSources>();
        dir = std::make_unique<test::TempDir>("editors");
    }
    void cleanup() {
        // The gate opens first: a test that failed halfway may have left a worker waiting there,
        // and waitForDone() below would then not return.
        sources->gate.release();
        // Objects queued with deleteLater() are destroyed here, while the fakes still exist, and
        // any work their destructors put on the pool is covered by the wait that follows.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        // Workers use the fakes by reference, so the pool has to be idle before sources is reset.
        workerPool().waitForDone();
        sources.reset();
        dir.reset();
    }

    // The two number columns hold the result for the same text with the fallbacks 22 and 445.
    // Where they differ the text was not taken as a number; where they agree it was.
    void portText_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<qlonglong>("sftp");
        QTest::addColumn<qlonglong>("smb");
        QTest::newRow("empty") << "" << 22LL << 445LL;
        QTest::newRow("letters") << "22a" << 22LL << 445LL;
        // The text is not trimmed: one space on either side makes it no number, and the default
        // port is used in its place.
        QTest::newRow("space before") << " 2222" << 22LL << 445LL;
        QTest::newRow("space after") << "2222 " << 22LL << 445LL;
        QTest::newRow("plus sign") << "+2222" << 2222LL << 2222LL;
        // Numbers outside the valid range are passed on rather than replaced by the default, so
        // that a save can name the bad port in its message. sftpTestFailures and smbBadPorts check
        // that end of it.
        QTest::newRow("zero kept") << "0" << 0LL << 0LL;
        QTest::newRow("negative kept") << "-5" << -5LL << -5LL;
        QTest::newRow("above the range kept") << "70000" << 70000LL << 70000LL;
        // Twenty nines exceed the largest signed 64-bit value, 9223372036854775807, so there is no
        // number to keep and the fallback applies, unlike 70000 above.
        QTest::newRow("beyond 64 bits") << "99999999999999999999" << 22LL << 445LL;
        // Two Arabic-Indic digits. They are digits in Unicode, but the parser takes them for
        // letters and falls back.
        QTest::newRow("other digits") << "\u0662\u0662" << 22LL << 445LL;
    }
    void portText() {
        QFETCH(QString, text);
        QFETCH(qlonglong, sftp);
        QFETCH(qlonglong, smb);
        // The second argument is the port to use when the text is no number, which is how one
        // function serves both forms.
        QCOMPARE(SourceEditor::portFromText(text, 22), sftp);
        QCOMPARE(SourceEditor::portFromText(text, 445), smb);
    }

    // One table for both rules: the SFTP form has no share, so its row leaves the share out.
    void canSave_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("host");
        QTest::addColumn<QString>("share");
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("password");
        QTest::addColumn<bool>("adding");
        QTest::addColumn<bool>("sftp");
        QTest::addColumn<bool>("smb");
        QTest::newRow("all filled") << "N"
                                    << "h"
                                    << "s"
                                    << "u"
                                    << "p" << true << true << true;
        QTest::newRow("no name") << ""
                                 << "h"
                                 << "s"
                                 << "u"
                                 << "p" << true << false << false;
        QTest::newRow("no host") << "N"
                                 << ""
                                 << "s"
                                 << "u"
                                 << "p" << true << false << false;
        QTest::newRow("no user") << "N"
                                 << "h"
                                 << "s"
                                 << ""
                                 << "p" << true << false << false;
        // The one row where the two forms disagree: all that SFTP needs is there, while SMB lacks
        // its share.
        QTest::newRow("no share") << "N"
                                  << "h"
                                  << ""
                                  << "u"
                                  << "p" << false << true << false;
        // This row and the next differ only in the adding flag. A new record needs a password,
        // while for a saved one a blank password means that the stored one stays.
        QTest::newRow("adding, no password") << "N"
                                             << "h"
                                             << "s"
                                             << "u"
                                             << "" << true << false << false;
        QTest::newRow("editing, no password keeps it") << "N"
                                                       << "h"
                                                       << "s"
                                                       << "u"
                                                       << "" << false << true << true;
        // The rule tests for emptiness and does not trim, so a single space is enough in each
        // field.
        QTest::newRow("spaces count as filled") << " "
                                                << " "
                                                << " "
                                                << " "
                                                << " " << true << true << true;
    }
    void canSave() {
        QFETCH(QString, name);
        QFETCH(QString, host);
        QFETCH(QString, share);
        QFETCH(QString, user);
        QFETCH(QString, password);
        QFETCH(bool, adding);
        QFETCH(bool, sftp);
        QFETCH(bool, smb);
        // The rule is a static function of the form's values, so no widget is built. Port and
        // start folder are the same in all rows; the folder is left blank, which the "all filled"
        // row shows to be no obstacle.
        QCOMPARE(SFTPConnectionEditor::canSave({name, host, "22", user, password, ""}, adding),
                 sftp);
        QCOMPARE(
            SMBConnectionEditor::canSave({name, host, "445", share, user, password, ""}, adding),
            smb);
    }

    void sftpForms() {
        // Passing no record opens the form for adding; the second editor below is given one and
        // opens for editing.
        SFTPConnectionEditor add(std::nullopt, fakeSFTP());
        add.resize(460, 520);
        QCOMPARE(add.titleLabel()->text(), QStringLiteral("Add SFTP Server"));
        QCOMPARE(add.field("Name")->placeholderText(), QStringLiteral("e.g. Build Server"));
        QVERIFY(add.field("Host")->placeholderText().contains(" or "));
        QCOMPARE(add.field("Port")->text(), QStringLiteral("22"));
        QCOMPARE(add.field("Port")->placeholderText(), QStringLiteral("22"));
        QCOMPARE(add.field("Start folder (optional)")->placeholderText(),
                 QStringLiteral("blank = home directory"));
        QCOMPARE(add.passwordLabel()->text(), QStringLiteral("Password"));
        QCOMPARE(add.passwordField()->echoMode(), QLineEdit::Password);
        // When adding, the button does not exist at all, rather than being hidden, so callers have
        // to expect null here.
        QVERIFY(add.removeButton() == nullptr);
        // The prefilled port does not count towards a complete form: name, host, user and password
        // are still blank.
        QVERIFY(!add.saveButton()->isEnabled());
        QVERIFY(add.cancelButton()->isEnabled());
        // The form is not shown in this test, so isVisible() would be false for any child.
        // isVisibleTo() asks whether the label would appear if the form were shown.
        QVERIFY(!add.errorLabel()->isVisibleTo(&add));
        test::saveScreen(add, "sftp-editor-add-empty");
        // Return with Save disabled does nothing.
        add.field("Name")->setFocus();
        QTest::keyClick(add.field("Name"), Qt::Key_Return);
        // No wait is needed, because a save that starts sets the validating state before save()
        // returns.
        QVERIFY(!add.isValidating());
        fill(add, {{"Name", "Build"}, {"Host", "10.0.0.9"}, {"Username", "ann"}});
        // Three of the four required fields are not enough; the password below completes them. The
        // button is checked right after each change, so it has to follow the text without a pass
        // through the event loop.
        QVERIFY(!add.saveButton()->isEnabled());
        fill(add, {{"Password", "pw"}});
        QVERIFY(add.saveButton()->isEnabled());
        test::saveScreen(add, "sftp-editor-add-filled");

        SFTPConnectionEditor edit(SFTPConnection{"S1", "Build", "10.0.0.9", 2222, "ann", "/srv"},
                                  fakeSFTP());
        edit.resize(460, 520);
        QCOMPARE(edit.titleLabel()->text(), QStringLiteral("Edit SFTP Server"));
        QCOMPARE(edit.field("Port")->text(), QStringLiteral("2222"));
        QCOMPARE(edit.field("Start folder (optional)")->text(), QStringLiteral("/srv"));
        // The record type has no password member, so the form cannot prefill one. The field starts
        // blank and its label says what leaving it blank means.
        QCOMPARE(edit.passwordField()->text(), QString());
        QCOMPARE(edit.passwordLabel()->text(), QStringLiteral("Password (leave blank to keep)"));
        QVERIFY(edit.removeButton() != nullptr && edit.removeButton()->isVisibleTo(&edit));
        // Enabled from the start although the password is blank, since this is an edit.
        QVERIFY(edit.saveButton()->isEnabled());
        test::saveScreen(edit, "sftp-editor-edit");
    }

    void smbForms() {
        SMBConnectionEditor add(std::nullopt, fakeSMB());
        add.resize(460, 560);
        QCOMPARE(add.titleLabel()->text(), QStringLiteral("Add SMB Share"));
        QCOMPARE(add.field("Name")->placeholderText(), QStringLiteral("e.g. Studio NAS"));
        QCOMPARE(add.field("Port")->text(), QStringLiteral("445"));
        QCOMPARE(add.field("Share")->placeholderText(), QStringLiteral("e.g. Media"));
        QVERIFY(add.field("Domain (optional)") != nullptr);
        QVERIFY(add.removeButton() == nullptr);
        QVERIFY(!add.saveButton()->isEnabled());
        test::saveScreen(add, "smb-editor-add-empty");

        SMBConnectionEditor edit(
            SMBConnection{"M1", "Studio", "10.0.0.3", 445, "Media", "bo", "WG"}, fakeSMB());
        edit.resize(460, 560);
        QCOMPARE(edit.titleLabel()->text(), QStringLiteral("Edit SMB Share"));
        QCOMPARE(edit.field("Domain (optional)")->text(), QStringLiteral("WG"));
        QCOMPARE(edit.passwordLabel()->text(), QStringLiteral("Password (leave blank to keep)"));
        QVERIFY(edit.saveButton()->isEnabled());
        // Editing relaxes the rule for the password alone: a share that is cleared again disables
        // Save at once.
        edit.field("Share")->clear();
        QVERIFY(!edit.saveButton()->isEnabled());
        test::saveScreen(edit, "smb-editor-edit-no-share");
    }

    // A new server: the unseen host key is refused and shown before any password goes out; a
    // second Save trusts that key; a wrong password fails; the right one stores the server.
    void sftpNewServerAgainstSshd() {
        const SSHPeer peer;
        SFTPConnectionEditor editor(std::nullopt, realSFTP());
        editor.resize(460, 560);
        QSignalSpy saved(&editor, &SFTPConnectionEditor::saved);
        // The password is wrong from the first attempt on. The first error must still be about the
        // host key, which shows that the key is dealt with ahead of the login.
        fill(editor, {{"Name", "Peer"},
                      {"Host", "127.0.0.1"},
                      {"Port", peer.port},
                      {"Username", peer.user},
                      {"Password", "wrong"},
                      {"Start folder (optional)", peer.root}});
        editor.save();
        // save() returns while its test is still running. Until it ends a second Save is blocked,
        // but Cancel and the fields stay usable, which the snapshot tests below rely on.
        QVERIFY(editor.isValidating());
        QVERIFY(!editor.saveButton()->isEnabled());
        QVERIFY(editor.cancelButton()->isEnabled());
        QVERIFY(editor.field("Name")->isEnabled());
        test::saveScreen(editor, "sftp-editor-validating");
        QVERIFY(saveEnds(editor));
        QVERIFY(editor.error());
        QVERIFY2(editor.error()->startsWith("Could not connect: ") &&
                     editor.error()->contains("SHA256:") &&
                     editor.error()->contains("press Save again"),
                 qPrintable(*editor.error()));
        // Showing the key must not record it. The file may be absent or empty at this point, as
        // both mean that nothing is trusted yet.
        QVERIFY(!std::filesystem::exists(dir->path() / "known_hosts") ||
                std::filesystem::file_size(dir->path() / "known_hosts") == 0);
        test::saveScreen(editor, "sftp-editor-new-host-key");

        // Nothing in the form has changed since the refusal; pressing Save again is itself the
        // consent to the key. The error now comes from the login, so the key check was passed.
        editor.save();
        QVERIFY(saveEnds(editor));
        QVERIFY(editor.error());
        QVERIFY2(editor.error()->startsWith("Could not connect: ") &&
                     editor.error()->contains("refused the password"),
                 qPrintable(*editor.error()));
        // A failed save leaves the typed password in its field, so that it can be corrected there,
        // and neither stores a record nor emits saved.
        QCOMPARE(editor.passwordField()->text(), QStringLiteral("wrong"));
        QVERIFY(sources->servers.load().empty());
        QCOMPARE(saved.count(), 0);

        fill(editor, {{"Password", peer.password}});
        editor.save();
        QVERIFY(!editor.error());  // cleared as soon as Save is pressed
        QVERIFY(saveEnds(editor));
        QVERIFY2(!editor.error(), qPrintable(editor.error().value_or("")));
        QCOMPARE(saved.count(), 1);
        // The signal carries the record as the store holds it, including the id, which a new
        // server does not have before it is stored.
        const auto server = saved.at(0).at(0).value<SFTPConnection>();
        QCOMPARE(sources->servers.load(), std::vector<SFTPConnection>{server});
        QCOMPARE(server.name, std::string("Peer"));
        QCOMPARE(server.port, static_cast<std::int64_t>(peer.port.toInt()));
        QCOMPARE(server.startPath, peer.root.toStdString());
        QCOMPARE(sftpPassword(sources->servers, server.id), peer.password.toStdString());
        QVERIFY(std::filesystem::file_size(dir->path() / "known_hosts") > 0);
    }

    // A remembered key that the server no longer presents: refused with its message, nothing
    // stored, no second Save can trust it.
    void sftpChangedHostKeyRefused() {
        const SSHPeer peer;
        // The client's own public key serves as the remembered host key: it is well formed, but it
        // is not the key the server presents. A .pub file starts with the key type and the key,
        // and those two words are all that is read.
        std::ifstream other(test::requireEnv("TARNWICK_SSH_CLIENT_KEY") + ".pub");
        std::string type, key;
        other >> type >> key;
        // A known_hosts entry for a port other than 22 puts the host in brackets, followed by the
        // port. The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before the editor can read it.
        std::ofstream(dir->path() / "known_hosts")
            << "[127.0.0.1]:" << peer.port.toStdString() << " " << type << " " << key << "\n";
        SFTPConnectionEditor editor(std::nullopt, realSFTP());
        fill(editor, {{"Name", "Peer"},
                      {"Host", "127.0.0.1"},
                      {"Port", peer.port},
                      {"Username", peer.user},
                      {"Password", peer.password}});
        // Two attempts, because for an unseen key the second Save is the one that trusts it. For a
        // changed key the second has to fail with the same message as the first.
        for (int attempt = 0; attempt < 2; ++attempt) {
            editor.save();
            QVERIFY(saveEnds(editor));
            QVERIFY(editor.error());
            QVERIFY2(editor.error()->startsWith("Could not connect: ") &&
                         editor.error()->contains("has changed"),
                     qPrintable(*editor.error()));
        }
        QVERIFY(sources->servers.load().empty());
        editor.resize(460, 600);
        test::saveScreen(editor, "sftp-editor-changed-host-key");
    }

    // Failures before or after the login: each shows "Could not connect: " and stores nothing.
    void sftpTestFailures_data() {
        // The message column is the text expected after the common prefix. A row that leaves it
        // blank is one whose port is accepted and whose failure comes after the login.
        QTest::addColumn<QString>("port");
        QTest::addColumn<QString>("startFolder");
        QTest::addColumn<QString>("message");
        QTest::newRow("port zero") << "0"
                                   << ""
                                   << "invalid port 0";
        QTest::newRow("negative port") << "-5"
                                       << ""
                                       << "invalid port -5";
        QTest::newRow("port above the range") << "70000"
                                              << ""
                                              << "invalid port 70000";
        QTest::newRow("missing start folder") << ""
                                              << "/no/such/folder"
                                              << "";
    }
    void sftpTestFailures() {
        QFETCH(QString, port);
        QFETCH(QString, startFolder);
        QFETCH(QString, message);
        SFTPConnectionEditor editor(std::nullopt, fakeSFTP());
        fill(editor, {{"Name", "S"},
                      {"Host", "127.0.0.1"},
                      {"Port", port},
                      {"Username", "u"},
                      {"Password", "p"},
                      {"Start folder (optional)", startFolder}});
        editor.save();
        QVERIFY(saveEnds(editor));
        QVERIFY(editor.error());
        QVERIFY2(
            editor.error()->startsWith("Could not connect: ") && editor.error()->contains(message),
            qPrintable(*editor.error()));
        QVERIFY(sources->servers.load().empty());
        // A bad port is refused before a connection is made, so the count is 0. The row without a
        // message connects once and then fails on its start folder.
        QCOMPARE(sources->sftp.connects.load(), message.isEmpty() ? 1 : 0);
        // The session that logged in was closed once.
        QCOMPARE(sources->sftp.disconnects.load(), sources->sftp.connects.load());
    }

    // One form is saved three times, with one fault corrected at a time: unknown share, wrong
    // password, then correct values. It stays usable after each failure, and just the last save
    // stores a record and emits saved.
    void smbNewShareAgainstSmbd() {
        const SMBPeer peer;
        SMBConnectionEditor editor(std::nullopt, realSMB());
        editor.resize(460, 600);
        QSignalSpy saved(&editor, &SMBConnectionEditor::saved);
        fill(editor, {{"Name", "Peer share"},
                      {"Host", "127.0.0.1"},
                      {"Port", peer.port},
                      {"Share", "no-such-share"},
                      {"Username", peer.user},
                      {"Password", peer.password}});
        editor.save();
        QVERIFY(saveEnds(editor));
        QVERIFY(editor.error() && editor.error()->startsWith("Could not connect: "));
        test::saveScreen(editor, "smb-editor-unknown-share");

        // The share is put right in the same step that spoils the password, so the password is the
        // only thing left for this attempt to fail on.
        fill(editor, {{"Share", peer.share}, {"Password", "wrong"}});
        editor.save();
        QVERIFY(saveEnds(editor));
        QVERIFY(editor.error() && editor.error()->startsWith("Could not connect: "));
        QCOMPARE(editor.passwordField()->text(), QStringLiteral("wrong"));
        QVERIFY(sources->shares.load().empty());

        fill(editor, {{"Password", peer.password}});
        editor.save();
        QVERIFY(saveEnds(editor));
        QVERIFY2(!editor.error(), qPrintable(editor.error().value_or("")));
        QCOMPARE(saved.count(), 1);
        const auto share = saved.at(0).at(0).value<SMBConnection>();
        QCOMPARE(sources->shares.load(), std::vector<SMBConnection>{share});
        QCOMPARE(share.shareName, peer.share.toStdString());
        QCOMPARE(share.domain, std::string());
        QCOMPARE(sources->shares.credentials(share.id)->password, peer.password.toStdString());
    }

    void smbBadPorts_data() {
        QTest::addColumn<QString>("port");
        QTest::newRow("zero") << "0";
        QTest::newRow("negative") << "-1";
        // The highest valid port is 65535, so this is the first number past the range.
        QTest::newRow("above the range") << "65536";
    }
    void smbBadPorts() {
        QFETCH(QString, port);
        SMBConnectionEditor editor(std::nullopt, fakeSMB());
        fill(editor, {{"Name", "S"},
                      {"Host", "127.0.0.1"},
                      {"Port", port},
                      {"Share", "share"},
                      {"Username", "u"},
                      {"Password", "p"}});
        editor.save();
        QVERIFY(saveEnds(editor));
        // The whole message is compared, so the number has to appear as it was typed, sign
        // included, and the valid range has to be named.
        QCOMPARE(editor.error(),
                 std::optional(QStringLiteral("Could not connect: invalid port ") + port +
                               QStringLiteral(": a port lies between 1 and 65535")));
        // The port is checked before a link is opened, so the fake has seen nothing.
        QCOMPARE(sources->smb.opened.load(), 0);
        QVERIFY(sources->shares.load().empty());
    }

    // What is typed while the test runs is neither tested nor stored: the record is the snapshot
    // taken when Save was pressed.
    void sftpStoresTheTestedSnapshot() {
        sources->sftp.folders["/home/u"] = {};
        // Held before Save is pressed, or the test could be over before the later text is typed.
        // No start folder is given, so the save lists the home folder and stops there.
        sources->gate.hold("/home/u");
        SFTPConnectionEditor editor(std::nullopt, fakeSFTP());
        QSignalSpy saved(&editor, &SFTPConnectionEditor::saved);
        fill(editor, {{"Name", "Tested"},
                      {"Host", "10.0.0.1"},
                      {"Port", "2200"},
                      {"Username", "u"},
                      {"Password", "tested-pw"}});
        editor.save();
        QVERIFY(editor.isValidating());
        // Changes every field of the form, so a value read after Save was pressed, instead of
        // before, shows up in the comparison below.
        fill(editor, {{"Name", "Typed later"},
                      {"Host", "10.9.9.9"},
                      {"Port", "1"},
                      {"Username", "someone"},
                      {"Password", "untested"},
                      {"Start folder (optional)", "/elsewhere"}});
        sources->gate.release();
        QVERIFY(saveEnds(editor));
        QCOMPARE(saved.count(), 1);
        const auto stored = sources->servers.load();
        QCOMPARE(stored.size(), std::size_t(1));
        // The store makes up the id, so the expected record borrows it from the stored one; all
        // the other members are compared with what was typed before Save.
        QCOMPARE(stored[0], (SFTPConnection{stored[0].id, "Tested", "10.0.0.1", 2200, "u", ""}));
        QCOMPARE(sftpPassword(sources->servers, stored[0].id), std::string("tested-pw"));
    }

    void smbStoresTheTestedSnapshot() {
        sources->smb.folders[""] = {};
        sources->gate.hold("");
        SMBConnectionEditor editor(std::nullopt, fakeSMB());
        // The port is not filled in, so the form's own 445 is what has to be stored below.
        fill(editor, {{"Name", "Tested"},
                      {"Host", "10.0.0.1"},
                      {"Share", "share"},
                      {"Username", "u"},
                      {"Password", "tested-pw"},
                      {"Domain (optional)", "WG"}});
        editor.save();
        QVERIFY(editor.isValidating());
        fill(editor, {{"Name", "Typed later"},
                      {"Share", "other"},
                      {"Password", "untested"},
                      {"Domain (optional)", ""}});
        sources->gate.release();
        QVERIFY(saveEnds(editor));
        const auto stored = sources->shares.load();
        QCOMPARE(stored.size(), std::size_t(1));
        QCOMPARE(stored[0],
                 (SMBConnection{stored[0].id, "Tested", "10.0.0.1", 445, "share", "u", "WG"}));
        QCOMPARE(sources->shares.credentials(stored[0].id)->password, std::string("tested-pw"));
        // The fake's settings are shared with worker threads, so they are read under their mutex.
        // One entry means that a single login was made, and its domain is the one from before the
        // field was blanked.
        std::lock_guard lock(sources->smb.settingsMutex);
        QCOMPARE(sources->smb.settings.size(), std::size_t(1));
        QCOMPARE(sources->smb.settings[0].domain, std::optional<std::string>("WG"));
    }

    // A blank password on a saved record: no connection, the stored password kept; removed
    // meanwhile, the record comes back at the end with an empty password.
    void blankPasswordKeepsTheStoredOne() {
        // Without an id the call creates a record and returns it with its new id, by which the
        // password is looked up after the edit.
        const auto kept =
            sources->servers.upsertServer(std::nullopt, "Old", "10.0.0.1", 22, "u", "secret", "");
        SFTPConnectionEditor editor(kept, fakeSFTP());
        QSignalSpy saved(&editor, &SFTPConnectionEditor::saved);
        // Port 0 would be refused if the connection were tested. It is stored as typed here, which
        // together with the connect count of 0 shows that the test was skipped.
        fill(editor, {{"Name", "Renamed"}, {"Port", "0"}});
        editor.save();
        QVERIFY(saveEnds(editor));
        QCOMPARE(saved.count(), 1);
        QCOMPARE(sources->sftp.connects.load(), 0);
        QCOMPARE(sources->servers.load()[0].name, std::string("Renamed"));
        QCOMPARE(sources->servers.load()[0].port, std::int64_t(0));
        QCOMPARE(sftpPassword(sources->servers, kept.id), std::string("secret"));

        const auto share = sources->addShare("Share");
        sources->addShare("Other");
        SMBConnectionEditor shareEditor(share, fakeSMB());
        // The record goes after the editor was opened, so the editor works on from its own copy
        // and its save finds nothing to update.
        sources->shares.remove(share.id);
        fill(shareEditor, {{"Host", "10.1.1.1"}});
        shareEditor.save();
        QVERIFY(saveEnds(shareEditor));
        QCOMPARE(sources->smb.opened.load(), 0);
        const auto shares = sources->shares.load();
        QCOMPARE(shares.size(), std::size_t(2));
        // The restored record keeps its old id but not its place: "Share" came first, and after
        // its removal it is added again behind "Other". Its password went with the removal, and
        // the blank field offers no new one.
        QCOMPARE(shares[1].id, share.id);
        QCOMPARE(sources->shares.credentials(share.id)->password, std::string());
    }

    // The pane's menu opens each editor in place of the listing; cancel, save and remove close it
    // and the menu follows the store.
    void paneFollowsTheEditors() {
        auto saved = std::make_shared<test::FakeSavedDevices>();
        auto domains = std::make_shared<test::FakeFinderDomains>();
        // The models go, and the sessions they hand to workers to close are closed, before the
        // fakes those sessions use.
        struct Drain {
            // Locals are destroyed in reverse order of declaration. Standing after the fakes and
            // before the store and the pane, this runs once those two are gone and while the fakes
            // remain, also when a failed check leaves the test early.
            ~Drain() { test::drainDeferredWork(); }
        } drainLast;
        DriveStore store(saved, domains);
        auto* model = new LeftSideModel(
            new LocalStore,
            LeftSideModel::Options{.smb = sources->smbOptions(), .sftp = sources->sftpOptions()});
        // The store now owns the model and deletes it. The pane holds a reference to it and is
        // declared later, so the pane goes first.
        model->setParent(&store);
        // The mode is octal: 040000 marks a directory and 755 gives its permissions. The home
        // folder must be listable, because both the save's test and the shown source read it.
        sources->sftp.folders["/home/u"] = {{"src", 040755u, 0, 1}};
        // The editors are made by the pane, not by the test, so the fake client and session are
        // handed in here for it to pass on.
        LeftPane pane(*model, store,
                      {.shares = &sources->shares,
                       .servers = &sources->servers,
                       .smbClient = fakeSMB().client,
                       .sftpSession = fakeSFTP().session});
        pane.resize(520, 620);
        pane.show();
        pane.activateWindow();
        // Keyboard focus exists only in an active window, and the focus check and the key presses
        // below depend on it.
        QVERIFY(QTest::qWaitForWindowActive(&pane));
        // Finds an action by its exact text, at the top level or one submenu down, and returns
        // null if there is none. The pane is asked again on each call, so no pointer is kept
        // across a change of the menu. The match must be exact, as "Build" is also part of "SFTP:
        // Build".
        const auto entry = [&](const QString& text) -> QAction* {
            for (QAction* a : pane.sourceActions()) {
                if (a->text() == text) {
                    return a;
                }
                if (a->menu() != nullptr) {
                    for (QAction* inner : a->menu()->actions()) {
                        if (inner->text() == text) {
                            return inner;
                        }
                    }
                }
            }
            return nullptr;
        };
        // The source menu is not necessarily complete when the window appears, so the first lookup
        // waits for it; trigger() on a null action would crash.
        QVERIFY(QTest::qWaitFor([&] { return entry("Add SFTP Server\u2026") != nullptr; }, 5000));

        entry("Add SMB Share\u2026")->trigger();
        QVERIFY(pane.editing() == SMBEditTarget::add());
        QVERIFY(qobject_cast<SMBConnectionEditor*>(pane.editor()) != nullptr);
        entry("Add SFTP Server\u2026")->trigger();  // closes the other editor first
        // The SMB and SFTP targets are kept apart, so opening one editor has to clear the other's,
        // or both would seem to be open.
        QVERIFY(!pane.editing());
        QVERIFY(pane.editingSFTP() == SFTPEditTarget::add());
        QVERIFY(!pane.listing()->isVisible());
        // The form opens with its first field focused, ready to type into.
        QVERIFY(pane.editor()->field("Name")->hasFocus());
        test::saveScreen(pane, "left-sftp-editor-add");
        pane.editor()->cancelButton()->click();
        QVERIFY(!pane.editingSFTP() && pane.editor() == nullptr);
        QVERIFY(pane.listing()->isVisible());

        // Saving a new server shows it at once and lists it in the menu.
        entry("Add SFTP Server\u2026")->trigger();
        fill(*pane.editor(),
             {{"Name", "Build"}, {"Host", "10.0.0.1"}, {"Username", "u"}, {"Password", "p"}});
        pane.editor()->field("Name")->setFocus();
        QTest::keyClick(pane.editor()->field("Name"), Qt::Key_Return);
        // The pane drops the editor when its save succeeds, so the pane's pointer is watched here
        // instead of saveEnds(), which would go on using the editor after it is gone.
        QVERIFY(QTest::qWaitFor([&] { return pane.editor() == nullptr; }, 10000));
        QCOMPARE(model->kind(), LeftSideModel::SourceKind::sftp);
        // The menu catches up with the store through the event loop, hence the wait. "SFTP: Build"
        // opens the editor, while plain "Build" is a separate entry.
        QVERIFY(QTest::qWaitFor([&] { return entry("SFTP: Build") != nullptr; }, 5000));
        QVERIFY(entry("Build") != nullptr);

        // Editing it and pressing Escape leaves the source as it was.
        entry("SFTP: Build")->trigger();
        QCOMPARE(pane.editor()->titleLabel()->text(), QStringLiteral("Edit SFTP Server"));
        test::saveScreen(pane, "left-sftp-editor-edit");
        pane.editor()->field("Host")->setFocus();
        QTest::keyClick(pane.editor()->field("Host"), Qt::Key_Escape);
        // Escape closes the form at once, so there is nothing to wait for; saving and removing
        // finish later and are waited for.
        QVERIFY(pane.editor() == nullptr);

        // Removing the shown server brings back This Computer and drops its entries.
        entry("SFTP: Build")->trigger();
        pane.editor()->removeButton()->click();
        QVERIFY(QTest::qWaitFor([&] { return pane.editor() == nullptr; }, 10000));
        QCOMPARE(model->kind(), LeftSideModel::SourceKind::local);
        QVERIFY(QTest::qWaitFor([&] { return entry("Build") == nullptr; }, 5000));
        // With the last saved source gone there is nothing left to edit, so the entry for editing
        // goes too and not just the server's name.
        QVERIFY(entry("Edit Source\u2026") == nullptr);
        QVERIFY(sources->servers.load().empty());

        // Cancelled while its test runs, a save still stores the share and shows it.
        sources->smb.folders[""] = {};
        sources->gate.hold("");
        entry("Add SMB Share\u2026")->trigger();
        fill(*pane.editor(), {{"Name", "Late"},
                              {"Host", "10.0.0.2"},
                              {"Share", "share"},
                              {"Username", "u"},
                              {"Password", "p"}});
        // The pane forgets the editor on Cancel, so the test keeps its own pointer. A QPointer
        // turns null when the object is deleted, which makes the end of the editor visible without
        // touching freed memory.
        QPointer<SourceEditor> late = pane.editor();
        late->save();
        late->cancelButton()->click();
        // Cancel takes the form off the pane immediately, but the editor object lives on while its
        // save is held at the gate.
        QVERIFY(pane.editor() == nullptr && !late.isNull());
        sources->gate.release();
        // The editor is deleted once its save is over, so a null pointer marks the end of the work
        // and the model and the store can be checked.
        QVERIFY(QTest::qWaitFor([&] { return late.isNull(); }, 10000));
        QCOMPARE(model->kind(), LeftSideModel::SourceKind::smb);
        QCOMPARE(sources->shares.load().size(), std::size_t(1));
        QVERIFY(QTest::qWaitFor([&] { return entry("SMB: Late") != nullptr; }, 5000));
    }
};

// Supplies main() with an application object and runs the slots of the class. The moc output is
// included after it because a class with Q_OBJECT that is defined in a .cpp file has no header to
// generate it from.
QTEST_MAIN(SourceEditorsTest)
#include "SourceEditorsTest.moc"
