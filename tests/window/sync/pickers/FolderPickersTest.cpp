// The folder pickers: their path rules as tables, listings that finish out of order and the
// connection's lifetime over scripted servers, then each picker against its real peer (sshd,
// smbd, the drive emulator), with every state rendered to a PNG.
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <filesystem>
#include <map>
#include <memory>

#include "app/guithread/Tasks.h"
#include "app/sftp/SFTPStore.h"
#include "app/smb/SMBStore.h"
#include "app/transfers/DriveStore.h"
#include "app/window/chrome/NamePrompt.h"
#include "app/window/chrome/Palette.h"
#include "app/window/chrome/PaneChrome.h"
#include "app/window/sync/pickers/RemoteFolderPicker.h"
#include "app/window/sync/pickers/SFTPFolderPicker.h"
#include "app/window/sync/pickers/SMBFolderPicker.h"
#include "kit/UnifiDriveClient.h"
#include "tests/guithread/WorkerSettle.h"
#include "tests/leftpane/GatedLinks.h"
#include "tests/support/DriveEmulator.h"
#include "tests/support/MemoryKeychain.h"
#include "tests/support/TestBytes.h"
#include "tests/support/TestEnv.h"
#include "tests/window/Screens.h"
#include "tests/window/ShellRig.h"

using namespace tarnwick;
using app::window::FolderPickerSheet;
using app::window::RemoteFolderPicker;
using app::window::SFTPFolderPicker;
using app::window::SMBFolderPicker;
namespace fs = std::filesystem;

namespace {

QString q(const std::string& s) {
    return QString::fromStdString(s);
}

// "name=path" per crumb, joined by ";".
QString crumbText(const std::vector<app::Crumb>& crumbs) {
    // An empty crumb list gives an empty string, which is what the "" rows of the crumb table
    // expect. Two crumbs below / come out as "etc=/etc;ssh=/etc/ssh", so one comparison covers the
    // names, the targets and their order.
    QStringList out;
    for (const auto& c : crumbs) {
        out << c.name + QLatin1Char('=') + c.id;
    }
    return out.join(QLatin1Char(';'));
}

// Copies the names into a QStringList in the order the picker holds them, so a comparison with a
// literal list checks the sorting as well as the content.
QStringList folderNames(const FolderPickerSheet& picker) {
    QStringList out;
    for (const QString& name : picker.folders()) {
        out << name;
    }
    return out;
}

// The crumb buttons shown, "name" or "*name" for the one in semibold.
QString crumbButtonsText(const FolderPickerSheet& picker) {
    // The star lets one string check both the trail and which crumb is the current one:
    // "docs;*inner" means that docs is in a lighter weight and inner is emphasised. A weight of
    // DemiBold or above counts. No buttons give an empty string.
    QStringList out;
    for (QToolButton* b : picker.crumbButtons()) {
        out << (b->font().weight() >= QFont::DemiBold ? QLatin1Char('*') + b->text() : b->text());
    }
    return out.join(QLatin1Char(';'));
}

// Waits until the workers have ended and the picker has no listing in flight.
bool settled(FolderPickerSheet& picker) {
    // Settled first: a result it delivers may start the next listing.
    return QTest::qWaitFor([&] { return test::workersSettled() && !picker.isLoading(); }, 20000);
}

app::SFTPName folderEntry(const std::string& name) {
    return app::SFTPName{name, 040755u, 0, 0};
}
app::SMBDirEntry smbFolder(const std::string& name, bool hidden = false) {
    app::SMBDirEntry e;
    e.name = name;
    e.isDirectory = true;
    e.isHidden = hidden;
    return e;
}

// A Drive client with one share, "Media" (id D1), whose listings come from a table and wait at the
// test's gates.
class ScriptedDriveClient : public kit::UnifiDriveClient {
public:
    // The base class gets a loopback address, but the two calls overridden below answer from
    // memory and do not use it. The gates are kept by reference and must outlive the client, which
    // the picker may still be using on a worker.
    ScriptedDriveClient(test::Gates& gates, std::map<std::string, std::vector<std::string>> folders)
        : kit::UnifiDriveClient("http://127.0.0.1:9", "u", "p", "local", false),
          gates_(gates),
          folders_(std::move(folders)) {}
    std::vector<kit::Drive> listDrives(std::stop_token) override {
        // Not gated, so looking up the share can finish while listings are held. The picker under
        // test must be given exactly the name "Media" to find this entry.
        kit::Drive d;
        d.id = "D1";
        d.name = "Media";
        return {d};
    }
    std::vector<kit::DriveNode> list(const std::string&, const std::string& path,
                                     std::stop_token) override {
        // Waits before the table is read, on whichever thread makes the call. Each path has its
        // own gate and the class takes no lock, so a call held at "/A" does not delay one for
        // "/A/B". The drive id is ignored because there is just one share.
        gates_.wait(path);
        std::vector<kit::DriveNode> out;
        // at() throws for a path that has no row, so a test needs a row for each folder it enters,
        // even one without subfolders. The names leave in table order, and the sorting is up to
        // the picker.
        for (const std::string& name : folders_.at(path)) {
            kit::DriveNode n;
            n.name = name;
            n.isDir = true;
            out.push_back(n);
        }
        return out;
    }

private:
    test::Gates& gates_;
    std::map<std::string, std::vector<std::string>> folders_;
};

}  // namespace

class FolderPickersTest : public QObject {
    Q_OBJECT

    platform::MemoryKeychain keychain;
    // Both stores are built on the keychain, so it has to be declared before them: members are
    // constructed in this order and destroyed in reverse.
    app::SFTPConnectionStore servers{keychain};
    app::SMBConnectionStore shares{keychain};
    test::TempDir scratch{"pickers"};
    // Qt Test runs all slots on a single fixture object, so the counters in these scripted states
    // keep growing from one test or data row to the next. Tests that check them take the value at
    // their start and compare the difference.
    test::FakeSFTPState sftp;
    test::FakeSMBState smb;
    test::Gates gates;
    test::LinkLog links;

    // Each link the session asks for is a new object over the same state, gates and log, so what a
    // test sets or counts in the fixture applies to whichever link is in use. The lambda holds
    // this, so the fixture must outlive the pickers and their workers. The known-hosts file is
    // separate from the one the real server uses.
    SFTPFolderPicker::Options fakeSFTP() {
        return {
            .store = &servers,
            .session = {.knownHostsFile = scratch.path() / "fake_known_hosts", .makeLink = [this] {
                            return std::make_unique<test::GatedSFTPLink>(sftp, gates, links);
                        }}};
    }
    // The SMB counterpart of fakeSFTP, sharing its gates and link log. Since both protocols wait
    // on the same Gates object, tests pick a gate by the name the link waits under.
    SMBFolderPicker::Options fakeSMB() {
        return {.store = &shares, .client = {.makeLink = [this] {
                                      return std::make_unique<test::GatedSMBLink>(smb, gates,
                                                                                  links);
                                  }}};
    }
    // A picker for a server or share saved here, over the scripted one ("sftp" or "smb").
    std::unique_ptr<FolderPickerSheet> scriptedPicker(const QString& kind) {
        // A new entry is saved on each call and its id handed to the picker, so the picker goes
        // through the same lookup as for a user's own entry. The host "h" is never resolved, as
        // the link is scripted. The initial path is empty, so the picker starts at the server's or
        // share's root, and there is no callback for a chosen path.
        if (kind == "sftp") {
            const auto id = servers.upsertServer(std::nullopt, "S", "h", 22, "u", "p", "").id;
            return std::make_unique<SFTPFolderPicker>(q(id), "", nullptr, fakeSFTP());
        }
        const auto id = shares.upsertShare(std::nullopt, "S", "h", 445, "share", "u", "p", "").id;
        return std::make_unique<SMBFolderPicker>(q(id), "", nullptr, fakeSMB());
    }
    // No makeLink is given here, so the session connects with its default link. Host keys go to a
    // file in the fixture's temporary folder, which the real-server tests share and which keeps
    // them out of the user's own file.
    SFTPFolderPicker::Options realSFTP() {
        return {.store = &servers, .session = {.knownHostsFile = scratch.path() / "known_hosts"}};
    }
    // The password and start path are parameters so that one helper serves the working login and
    // the refused one. The rest comes from the environment, and std::stoi throws if the port is
    // not a number.
    std::string savedServer(const std::string& password, const std::string& startPath) {
        return servers
            .upsertServer(std::nullopt, "Peer", "127.0.0.1",
                          std::stoi(test::requireEnv("TARNWICK_SSH_PORT")),
                          test::requireEnv("TARNWICK_SSH_USER"), password, startPath)
            .id;
    }
    // Saved without a start path: the SMB tests pass their start folder to the picker instead, as
    // a path relative to the share.
    std::string savedShare(const std::string& password) {
        return shares
            .upsertShare(std::nullopt, "Peer", "127.0.0.1",
                         std::stoi(test::requireEnv("TARNWICK_SMB_PORT")),
                         test::requireEnv("TARNWICK_SMB_SHARE"),
                         test::requireEnv("TARNWICK_SMB_USER"), password, "")
            .id;
    }

private slots:
    // Runs once before the first test, so that each picker is built, measured and rendered in the
    // same look.
    void initTestCase() { app::window::applyDarkLook(*qApp); }
    void init() {
        // Runs before each data row and assigns these listings afresh. "/home/u" is the folder
        // where the scripted server's sessions start, so its two names are what a new SFTP picker
        // shows first.
        sftp.folders["/home/u"] = {folderEntry("A"), folderEntry("B")};
        sftp.folders["/home/u/A"] = {folderEntry("a1")};
        // B is not among the names listed in A. It is reached by entering B from the rows of the
        // start folder while the path has already moved to A, which is the case the out-of-order
        // test builds.
        sftp.folders["/home/u/A/B"] = {folderEntry("b1")};
        // SMB folders are keyed relative to the share, with no leading slash, and the empty key is
        // the share's root. The tree has the same shape as the SFTP one, so a test can run on both
        // with only the paths changed.
        smb.folders[""] = {smbFolder("A"), smbFolder("B")};
        smb.folders["A"] = {smbFolder("a1")};
        smb.folders["A/B"] = {smbFolder("b1")};
    }
    // Pickers close their connections on workers: those land before the next test counts.
    void cleanup() {
        // The gates open first because Qt Test calls cleanup after a failed test too, and such a
        // test may leave a worker held. Draining before opening would then wait for work that
        // cannot finish.
        gates.openAll();
        test::drainDeferredWork();
    }

    // ---- the path rules ------------------------------------------------------------------------

    void startFolder_data() {
        QTest::addColumn<QString>("initial");
        QTest::addColumn<QString>("root");
        QTest::addColumn<QString>("expected");
        QTest::newRow("empty: the root") << ""
                                         << "/srv/data"
                                         << "/srv/data";
        QTest::newRow("the root itself") << "/srv/data"
                                         << "/srv/data"
                                         << "/srv/data";
        QTest::newRow("below the root") << "/srv/data/in"
                                        << "/srv/data"
                                        << "/srv/data/in";
        QTest::newRow("outside the root") << "/etc"
                                          << "/srv/data"
                                          << "/srv/data";
        // "/home/anna/x" starts with the characters of "/home/ann", but the next one is "a" and
        // not a slash, so it lies in another folder. A plain prefix test would accept it; the rule
        // has to compare whole components.
        QTest::newRow("same characters, another folder") << "/home/anna/x"
                                                         << "/home/ann"
                                                         << "/home/ann";
        // The root / already ends in a slash. Adding another before comparing would look for "//"
        // at the start of "/etc/ssh" and refuse each path on the server.
        QTest::newRow("root / holds every path") << "/etc/ssh"
                                                 << "/"
                                                 << "/etc/ssh";
        // The same trap with a longer root: "/srv/" plus a slash is "/srv//", which "/srv/x" does
        // not start with. The initial path is returned as given.
        QTest::newRow("root with a trailing slash") << "/srv/x"
                                                    << "/srv/"
                                                    << "/srv/x";
        // Without a root nothing can be said to lie within it, so the result is empty even though
        // an initial path was given. An empty result is what keeps the SFTP sheet without a path
        // until it is connected.
        QTest::newRow("not connected: no root") << "/srv"
                                                << ""
                                                << "";
    }
    void startFolder() {
        QFETCH(QString, initial);
        QFETCH(QString, root);
        QFETCH(QString, expected);
        QCOMPARE(SFTPFolderPicker::startFolder(initial, root), expected);
    }

    void crumbs_data() {
        // Only the sftp rows use the root, since SFTP crumbs are counted from the start folder.
        // The smb and device rows leave it empty because their paths already begin at the share.
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("root");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("expected");
        QTest::newRow("sftp at the root") << "sftp"
                                          << "/srv/data"
                                          << "/srv/data"
                                          << "";
        QTest::newRow("sftp one below") << "sftp"
                                        << "/srv/data"
                                        << "/srv/data/in"
                                        << "in=/srv/data/in";
        QTest::newRow("sftp root /") << "sftp"
                                     << "/"
                                     << "/etc/ssh"
                                     << "etc=/etc;ssh=/etc/ssh";
        QTest::newRow("sftp outside the root") << "sftp"
                                               << "/srv/data"
                                               << "/etc"
                                               << "";
        QTest::newRow("sftp not connected") << "sftp"
                                            << ""
                                            << "/etc"
                                            << "";
        QTest::newRow("smb share root") << "smb"
                                        << ""
                                        << ""
                                        << "";
        QTest::newRow("smb two deep") << "smb"
                                      << ""
                                      << "Media/Photos"
                                      << "Media=Media;Photos=Media/Photos";
        // Empty components are dropped, and each target is put together from the remaining names
        // rather than cut from the input. That is why the second crumb leads to "Media/Photos" and
        // not to "/Media//Photos".
        QTest::newRow("smb stray slashes") << "smb"
                                           << ""
                                           << "/Media//Photos/"
                                           << "Media=Media;Photos=Media/Photos";
        QTest::newRow("device root") << "device"
                                     << ""
                                     << "/"
                                     << "";
        QTest::newRow("device two deep") << "device"
                                         << ""
                                         << "/Photos/2024"
                                         << "Photos=/Photos;2024=/Photos/2024";
        // Device targets begin with a slash whether or not the input did, so "Photos" and
        // "/Photos" lead to the same folder.
        QTest::newRow("device without a leading slash") << "device"
                                                        << ""
                                                        << "Photos"
                                                        << "Photos=/Photos";
    }
    void crumbs() {
        QFETCH(QString, kind);
        QFETCH(QString, root);
        QFETCH(QString, path);
        QFETCH(QString, expected);
        std::vector<app::Crumb> crumbs;
        if (kind == "sftp") {
            crumbs = app::SFTPStore::crumbsBelow(root, path);
        } else if (kind == "smb") {
            crumbs = app::SMBStore::crumbsOf(path);
        } else {
            // The Drive store returns a crumb type of its own with a path field. Copying it into
            // app::Crumb lets all three stores be checked through crumbText.
            for (const auto& b : app::DriveStore::crumbsBelowRoot(path)) {
                crumbs.push_back({b.name, b.path});
            }
        }
        QCOMPARE(crumbText(crumbs), expected);
    }

    void folderOrder_data() {
        QTest::addColumn<QStringList>("listed");
        QTest::addColumn<QStringList>("shown");
        // "A" and "a" compare equal, so they stay in the order listed, and both come before "b".
        // Sorting by character code would also give A, a, b here; the next row, with "a" listed
        // before "A", tells the two apart.
        QTest::newRow("case-blind") << QStringList{"b", "A", "a"} << QStringList{"A", "a", "b"};
        QTest::newRow("equal keys keep the server's order")
            << QStringList{"a", "A"} << QStringList{"a", "A"};
        // Digits are compared as characters, so "10" comes before "9" because 1 is below 9. The
        // leading dot is not skipped, and it sorts ahead of digits and letters.
        QTest::newRow("no numeric order, dot first")
            << QStringList{"Zeta", "alpha", "Beta", ".cache", "10", "9"}
            << QStringList{".cache", "10", "9", "alpha", "Beta", "Zeta"};
        // Both names begin with the same accented letter, once as e plus a combining accent and
        // once as a single character. Treated alike, the second letters decide and a comes before
        // b. Comparing raw code units would reverse them, as plain e is below the composed
        // character.
        QTest::newRow("composed and decomposed alike")
            << QStringList{"e\u0301b", "\u00e9a"} << QStringList{"\u00e9a", "e\u0301b"};
    }
    void folderOrder() {
        QFETCH(QStringList, listed);
        QFETCH(QStringList, shown);
        // sortFolderNames works in place on a vector, so the list is copied over and back for the
        // comparison.
        std::vector<QString> names(listed.begin(), listed.end());
        app::window::sortFolderNames(names);
        QCOMPARE(QStringList(names.begin(), names.end()), shown);
    }

    // ---- listings out of order and the connection's lifetime, over scripted servers ----------

    // A slow listing of an earlier folder never replaces the folder on show: A is entered and
    // hangs, then B (a row still on screen) is entered; A's answer arrives first and is dropped.
    // The SFTP session and the SMB client answer one call at a time, so B waits behind A there;
    // the Drive client answers B at once.
    void slowEarlierListingNeverReplacesTheCurrentOne_data() {
        QTest::addColumn<QString>("kind");
        QTest::newRow("sftp") << "sftp";
        QTest::newRow("smb") << "smb";
        QTest::newRow("device") << "device";
    }
    void slowEarlierListingNeverReplacesTheCurrentOne() {
        QFETCH(QString, kind);
        std::unique_ptr<FolderPickerSheet> picker;
        std::string a, b;
        if (kind != "device") {
            picker = scriptedPicker(kind);
            a = kind == "sftp" ? "/home/u/A" : "A";
            b = kind == "sftp" ? "/home/u/A/B" : "A/B";
        } else {
            // One client is shared by all makeClient calls, so each listing meets the same table
            // and gates. As with the scripted servers, B is a name in the root only, while its
            // rows are stored under "/A/B".
            auto client = std::make_shared<ScriptedDriveClient>(
                gates, std::map<std::string, std::vector<std::string>>{
                           {"/", {"A", "B"}}, {"/A", {"a1"}}, {"/A/B", {"b1"}}});
            picker = std::make_unique<RemoteFolderPicker>(
                "dev", "Media", "", nullptr,
                RemoteFolderPicker::Options{.makeClient = [client](const std::string&) {
                    return std::shared_ptr<kit::UnifiDriveClient>(client);
                }});
            a = "/A", b = "/A/B";
        }
        picker->show();
        QVERIFY(settled(*picker));
        QCOMPARE(folderNames(*picker), (QStringList{"A", "B"}));

        // Closed only after the first listing is in and before A is entered, so A's listing cannot
        // slip through. The device leaves B's gate open, because there B has to answer while A is
        // still held.
        gates.close(a);
        if (kind != "device") {
            gates.close(b);
        }
        picker->enterFolder("A");
        // A's listing is on the connection before B is entered: B's listing would otherwise take
        // the session first whenever its worker happened to run before A's.
        QVERIFY(QTest::qWaitFor([&] { return gates.isHeld(a); }, 30000));
        // The name is appended to the path, which moved to A as soon as A was entered, and not to
        // the folder whose rows are still shown. Starting from "/home/u" the path becomes
        // "/home/u/A/B", before any listing has answered.
        picker->enterFolder("B");
        QCOMPARE(picker->path(), q(b));
        if (kind == "device") {
            // B has answered while A still hangs.
            QTRY_VERIFY(!picker->isLoading());
            QCOMPARE(folderNames(*picker), QStringList{"b1"});
        }
        gates.open(a);
        // A's answer has arrived (only B's worker may still be held).
        QVERIFY(test::workersSettled(kind == "device" ? 0 : 1));
        // Had the late answer been taken, "a1" would be on show now under B's path, and choosing
        // or entering it would act on the wrong folder.
        QVERIFY(!folderNames(*picker).contains("a1"));
        if (kind != "device") {
            // Dropping A's answer must not end the loading state either. That state belongs to the
            // newest listing, and B's is still held.
            QVERIFY(picker->isLoading());
            QVERIFY(picker->spinner()->isVisible());
            // The rows of the folder before stay under the spinner.
            QCOMPARE(folderNames(*picker), (QStringList{"A", "B"}));
            test::saveScreen(*picker, "picker-" + kind + "-loading");
            // The worker still held is B's listing, which reached the connection after A's.
            QVERIFY(QTest::qWaitFor([&] { return gates.isHeld(b); }, 30000));
            gates.open(b);
        }
        QVERIFY(settled(*picker));
        QCOMPARE(picker->path(), q(b));
        QCOMPARE(folderNames(*picker), QStringList{"b1"});
        // The dropped listing leaves no error behind, and B's own result counts as a normal
        // success.
        QVERIFY(!picker->loadError());
    }

    // The sheet's connection is closed once, on a worker, when the sheet goes: after a listing,
    // and when it closes while still connecting (the late connection is not kept).
    void connectionClosedOnceWhenTheSheetGoes_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("whileConnecting");
        QTest::newRow("sftp, connected") << "sftp" << false;
        QTest::newRow("sftp, while connecting") << "sftp" << true;
        QTest::newRow("smb, connected") << "smb" << false;
        QTest::newRow("smb, while connecting") << "smb" << true;
    }
    void connectionClosedOnceWhenTheSheetGoes() {
        QFETCH(QString, kind);
        QFETCH(bool, whileConnecting);
        // Starting values for this row. The scripted states are shared by all rows, so the checks
        // below look for a difference of exactly one and not for fixed totals.
        const int sftpClosed = sftp.disconnects, smbDisconnects = smb.shareDisconnects,
                  smbClosed = smb.closed;
        std::unique_ptr<FolderPickerSheet> picker = scriptedPicker(kind);
        // Holds the start-up on the worker until the sheet has gone from the screen.
        const std::string connecting = kind == "sftp" ? "realpath ." : "share share";
        // The gate has to be closed before the sheet is shown, or the start-up could get past it
        // first and the row would test a connected sheet. The second word of the SMB gate name is
        // the share name that scriptedPicker saves.
        if (whileConnecting) {
            gates.close(connecting);
        }
        picker->show();
        if (!whileConnecting) {
            QVERIFY(settled(*picker));
            QCOMPARE(folderNames(*picker), (QStringList{"A", "B"}));
        }
        // Rejecting hides the dialog but does not destroy it, so the object can still be queried
        // below, and closing the connection can be told apart from the work of the destructor.
        picker->reject();
        if (whileConnecting) {
            gates.open(connecting);
            QVERIFY(test::workersSettled());
            // The late connection was not kept: nothing is listed on it.
            QVERIFY(picker->folders().empty());
            QVERIFY(!picker->isLoading());
        }
        // The connection is closed on a worker, so the counters may not have moved when reject()
        // returns. They are read only after that work has been drained.
        test::drainDeferredWork();
        // Closed as the sheet went, before the sheet itself is destroyed.
        if (kind == "sftp") {
            QCOMPARE(sftp.disconnects.load(), sftpClosed + 1);
        } else {
            QCOMPARE(smb.shareDisconnects.load(), smbDisconnects + 1);
            QCOMPARE(smb.closed.load(), smbClosed + 1);
            // The share is left before the log-off.
            QCOMPARE(links.endings(links.count()),
                     (std::vector<std::string>{"disconnect", "close"}));
        }
        // Ending a connection can wait on the network, which would freeze the window if it ran on
        // the GUI thread. The count covers all links logged so far, whichever row made them.
        QCOMPARE(links.closedOnGuiThread(), 0);
        picker.reset();
        test::drainDeferredWork();
        // Destroying the sheet must not close the connection a second time. Only one protocol is
        // in use per row, so the sum of both counters may rise by just one: for sftp it is
        // sftpClosed + 1 plus an unchanged smbClosed.
        QCOMPARE(sftp.disconnects.load() + smb.closed.load(), sftpClosed + smbClosed + 1);
    }

    // ---- against the real peers ---------------------------------------------------------------

    // Walks the test server's tree from the start folder down and back, shows a failed listing,
    // and hands over exactly the path on show.
    void sftpPicksANestedFolderOnTheServer() {
        const fs::path tree = fs::path(test::requireEnv("TARNWICK_SSH_ROOT")) / "picker-tree";
        // A failed check returns from the test at once and skips the removal at its end, so
        // leftovers of an earlier run are cleared here. Otherwise an old folder could turn up in
        // the listings compared below.
        fs::remove_all(tree);
        fs::create_directories(tree / "docs" / "inner");
        fs::create_directories(tree / "Alpha");
        fs::create_directories(tree / "beta");
        fs::create_directories(tree / ".hidden");
        test::writeBytes(tree / "a.txt", test::patternBytes(3));
        // The link's target is relative and is a real folder. It is therefore left out for being a
        // link, and not because it leads to a file or to nothing.
        fs::create_directory_symlink("docs", tree / "link");
        // The picker shows the start folder as the server resolves it, with symbolic links
        // followed, while the saved start path is the unresolved one. Comparing with the canonical
        // path keeps the test valid where the test root itself lies behind a link.
        const QString root = q(fs::canonical(tree).string());
        // An optional tells a callback that never ran from one that ran with an empty path.
        std::optional<QString> chosen;
        SFTPFolderPicker picker(
            q(savedServer(test::requireEnv("TARNWICK_SSH_PASSWORD"), tree.string())), "",
            [&](const QString& path) { chosen = path; }, realSFTP());
        QCOMPARE(picker.size(), QSize(480, 440));
        QCOMPARE(picker.titleLabel()->text(), QStringLiteral("Choose Folder"));
        QCOMPARE(picker.footerLabel()->text(), QStringLiteral("(connecting…)"));
        // The path is unknown until the server has resolved the start folder, so there is nothing
        // to hand over yet.
        QVERIFY(!picker.chooseButton()->isEnabled());
        test::saveScreen(picker, "picker-sftp-connecting");
        picker.show();
        QVERIFY(settled(picker));
        QVERIFY2(!picker.loadError(), qPrintable(picker.loadError().value_or("")));
        QCOMPARE(picker.path(), root);
        QCOMPARE(picker.rootPath(), root);
        // Files, dot folders and symbolic links are left out.
        QCOMPARE(folderNames(picker), (QStringList{"Alpha", "beta", "docs"}));
        QCOMPARE(picker.folderList()->count(), 3);
        // The root has no crumb of its own; the home button leads there. Crumbs begin with the
        // first folder below it.
        QCOMPARE(crumbButtonsText(picker), QString());
        QCOMPARE(picker.footerLabel()->text(), root);
        QVERIFY(picker.chooseButton()->isEnabled());
        QVERIFY(!picker.emptyText()->isVisible());
        test::saveScreen(picker, "picker-sftp-root");

        picker.enterFolder("docs");
        QVERIFY(settled(picker));
        QCOMPARE(picker.path(), root + "/docs");
        QCOMPARE(folderNames(picker), QStringList{"inner"});
        QCOMPARE(crumbButtonsText(picker), QStringLiteral("*docs"));
        picker.enterFolder("inner");
        QVERIFY(settled(picker));
        QVERIFY(picker.folders().empty());
        QVERIFY(picker.emptyText()->isVisible());
        QCOMPARE(picker.emptyText()->text(), QStringLiteral("No subfolders here"));
        QCOMPARE(crumbButtonsText(picker), QStringLiteral("docs;*inner"));
        test::saveScreen(picker, "picker-sftp-nested-empty");

        // A crumb's click goes there; a failed listing shows its error, keeps the path and may
        // still be chosen; going home clears the error.
        picker.crumbButtons().first()->click();
        QVERIFY(settled(picker));
        QCOMPARE(picker.path(), root + "/docs");
        // enterFolder takes a name that is not among the rows and moves the path there, which lets
        // the test provoke a failed listing without changing the tree. The path therefore ends in
        // "/docs/gone" even though the server has no such folder.
        picker.enterFolder("gone");
        QVERIFY(settled(picker));
        QVERIFY(picker.loadError());
        QCOMPARE(picker.emptyText()->text(), *picker.loadError());
        QCOMPARE(picker.footerLabel()->text(), root + "/docs/gone");
        QVERIFY(picker.chooseButton()->isEnabled());
        test::saveScreen(picker, "picker-sftp-error");
        picker.homeButton()->click();
        QVERIFY(settled(picker));
        QCOMPARE(picker.path(), root);
        QVERIFY(!picker.loadError());
        QCOMPARE(picker.crumbButtons().size(), 0);

        // Goes one level down again so that the path handed over differs from the start folder; a
        // picker that returned its root would fail the check below.
        picker.enterFolder("docs");
        QVERIFY(settled(picker));
        // Return is sent to the dialog itself and has to act like the Choose button: call back
        // with the path on show, accept the dialog and hide it.
        QTest::keyClick(&picker, Qt::Key_Return);
        QCOMPARE(chosen, std::optional(root + "/docs"));
        QCOMPARE(picker.result(), int(QDialog::Accepted));
        QVERIFY(!picker.isVisible());
        fs::remove_all(tree);
    }

    // Where the sheet starts: the start folder unless the initial path lies within it, component
    // by component.
    void sftpStartsInTheInitialPathWithinTheRoot_data() {
        // The value is joined directly to the tree's path, so an empty string would name the tree
        // itself. A separate mark is needed for a picker that gets no initial path.
        QTest::addColumn<QString>("initial");  // below the tree; "-" for none
        QTest::addColumn<QString>("start");    // below the tree
        QTest::addColumn<QString>("crumbs");
        QTest::newRow("none") << "-"
                              << ""
                              << "";
        QTest::newRow("below") << "/in"
                               << "/in"
                               << "*in";
        // Joined without a slash, this gives a path ending in "picker-startx/in". It shares all of
        // the root's characters but lies in the folder next to it, so the sheet must start at the
        // root.
        QTest::newRow("the root's characters, another folder") << "x/in"
                                                               << ""
                                                               << "";
    }
    void sftpStartsInTheInitialPathWithinTheRoot() {
        QFETCH(QString, initial);
        QFETCH(QString, start);
        QFETCH(QString, crumbs);
        const fs::path tree = fs::path(test::requireEnv("TARNWICK_SSH_ROOT")) / "picker-start";
        fs::remove_all(tree);
        fs::create_directories(tree / "in");
        // The neighbouring folder really exists, so the listing would succeed if the sheet went
        // there. Starting at the root can then only come from the path rule and not from a
        // fallback after an error.
        fs::create_directories(fs::path(tree.string() + "x") / "in");
        const QString root = q(fs::canonical(tree).string());
        // The initial path is built on the canonical root, because it is compared with the root as
        // the server resolves it. An unresolved path could fall outside that root by its text
        // alone.
        SFTPFolderPicker picker(
            q(savedServer(test::requireEnv("TARNWICK_SSH_PASSWORD"), tree.string())),
            initial == "-" ? QString() : root + initial, nullptr, realSFTP());
        picker.show();
        QVERIFY(settled(picker));
        QVERIFY2(!picker.loadError(), qPrintable(picker.loadError().value_or("")));
        QCOMPARE(picker.path(), root + start);
        QCOMPARE(crumbButtonsText(picker), crumbs);
        fs::remove_all(tree);
        fs::remove_all(tree.string() + "x");
    }

    // Walks the share from a nested start folder: hidden folders are left out, dot folders are
    // not; a failed listing shows its error (not an empty folder); the chosen path is relative.
    void smbPicksANestedFolderOnTheShare() {
        const fs::path tree = fs::path(test::requireEnv("TARNWICK_SMB_ROOT")) / "picker-tree";
        fs::remove_all(tree);
        fs::create_directories(tree / "Media" / "Photos" / "Summer");
        fs::create_directories(tree / ".config");
        // Nothing here marks the folder as hidden. Its absence from the listing below depends on
        // how the test server treats this name, so the server's setup is part of the test.
        fs::create_directories(tree / "hidden-stuff");
        test::writeBytes(tree / "notes.txt", test::patternBytes(3));
        std::optional<QString> chosen;
        SMBFolderPicker picker(
            q(savedShare(test::requireEnv("TARNWICK_SMB_PASSWORD"))), "picker-tree",
            [&](const QString& path) { chosen = path; },
            SMBFolderPicker::Options{.store = &shares});
        QCOMPARE(picker.size(), QSize(480, 440));
        // Unlike SFTP, the path is relative to the share and needs nothing from the server. It is
        // shown and can be chosen before the connection exists. The leading slash is for display
        // only and is not part of path().
        QCOMPARE(picker.footerLabel()->text(), QStringLiteral("/picker-tree"));
        QVERIFY(picker.chooseButton()->isEnabled());
        picker.show();
        QVERIFY(settled(picker));
        QVERIFY2(!picker.loadError(), qPrintable(picker.loadError().value_or("")));
        QCOMPARE(folderNames(picker), (QStringList{".config", "Media"}));
        QCOMPARE(crumbButtonsText(picker), QStringLiteral("*picker-tree"));
        picker.enterFolder("Media");
        QVERIFY(settled(picker));
        picker.enterFolder("Photos");
        QVERIFY(settled(picker));
        QCOMPARE(picker.path(), QStringLiteral("picker-tree/Media/Photos"));
        QCOMPARE(folderNames(picker), QStringList{"Summer"});
        QCOMPARE(crumbButtonsText(picker), QStringLiteral("picker-tree;Media;*Photos"));
        QCOMPARE(picker.footerLabel()->text(), QStringLiteral("/picker-tree/Media/Photos"));
        test::saveScreen(picker, "picker-smb-nested");

        picker.enterFolder("gone");
        QVERIFY(settled(picker));
        QVERIFY(picker.loadError());
        QVERIFY(!picker.loadError()->isEmpty());
        QCOMPARE(picker.emptyText()->text(), *picker.loadError());
        QVERIFY(picker.emptyText()->text() != QStringLiteral("No subfolders here"));
        QVERIFY(picker.chooseButton()->isEnabled());
        test::saveScreen(picker, "picker-smb-error");
        // After the failed step the crumbs are picker-tree, Media, Photos and gone, so index 2 is
        // Photos. Going back there must clear the error and list the folder again.
        picker.crumbButtons()[2]->click();
        QVERIFY(settled(picker));
        QVERIFY(!picker.loadError());
        QCOMPARE(folderNames(picker), QStringList{"Summer"});

        // Home is the root of the share, not the folder the sheet was opened with.
        picker.homeButton()->click();
        QVERIFY(settled(picker));
        QCOMPARE(picker.path(), QString());
        QCOMPARE(picker.footerLabel()->text(), QStringLiteral("/ (share root)"));
        QCOMPARE(picker.crumbButtons().size(), 0);
        // Only looks for the one name, because the share's root may hold folders that this test
        // did not create.
        QVERIFY(folderNames(picker).contains("picker-tree"));
        picker.enterFolder("picker-tree");
        QVERIFY(settled(picker));
        QCOMPARE(picker.path(), QStringLiteral("picker-tree"));
        QTest::keyClick(&picker, Qt::Key_Return);
        QCOMPARE(chosen, std::optional(QStringLiteral("picker-tree")));
        fs::remove_all(tree);
    }

    // No saved entry: no connection at all, "Server unavailable" or "Share unavailable"; a refused
    // login: its message. The SFTP sheet then has no path and nothing to choose; the SMB sheet
    // shows the initial path, whose crumbs only move the path, and can choose it.
    void failsToStart_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("saved");
        QTest::newRow("sftp no saved server") << "sftp" << false;
        QTest::newRow("sftp wrong password") << "sftp" << true;
        QTest::newRow("smb no saved share") << "smb" << false;
        QTest::newRow("smb wrong password") << "smb" << true;
    }
    void failsToStart() {
        QFETCH(QString, kind);
        QFETCH(bool, saved);
        // Counts connections on the scripted servers only. The rows without a saved entry run over
        // those, so a connection attempt would show up here; the wrong-password rows use the real
        // peers and are not counted.
        const int connections = sftp.connects + smb.opened;
        std::optional<QString> chosen;
        auto onChoose = [&](const QString& path) { chosen = path; };
        std::unique_ptr<FolderPickerSheet> picker;
        if (kind == "sftp") {
            // The entry with the wrong password must reach a real server to be refused. The id
            // "gone" was never saved, so that picker has to give up at the lookup. "/x" is an
            // initial path that must not appear, as no root is ever learned.
            picker = saved ? std::make_unique<SFTPFolderPicker>(q(savedServer("wrong", "")), "/x",
                                                                onChoose, realSFTP())
                           : std::make_unique<SFTPFolderPicker>("gone", "/x", onChoose, fakeSFTP());
        } else {
            picker = saved ? std::make_unique<SMBFolderPicker>(
                                 q(savedShare("wrong")), "Media/Photos", onChoose,
                                 SMBFolderPicker::Options{.store = &shares})
                           : std::make_unique<SMBFolderPicker>("gone", "Media/Photos", onChoose,
                                                               fakeSMB());
        }
        picker->show();
        // The error is awaited on its own first, with a time limit, so a sheet that never reports
        // one fails here. settled() then makes sure that no worker is still running when the
        // counters are read.
        QVERIFY(QTest::qWaitFor([&] { return picker->loadError().has_value(); }, 20000));
        QVERIFY(settled(*picker));
        if (!saved) {
            QCOMPARE(*picker->loadError(), kind == "sftp" ? QStringLiteral("Server unavailable")
                                                          : QStringLiteral("Share unavailable"));
            QCOMPARE(sftp.connects + smb.opened, connections);
        }
        QVERIFY(!picker->loadError()->isEmpty());
        QVERIFY(picker->emptyText()->isVisible());
        QCOMPARE(picker->emptyText()->text(), *picker->loadError());
        test::saveScreen(*picker, "picker-" + QString(QTest::currentDataTag()).replace(' ', '-'));
        if (kind == "sftp") {
            // With no path to show, the footer keeps the text it had before the failure; the
            // reason is given in the middle of the sheet.
            QCOMPARE(picker->footerLabel()->text(), QStringLiteral("(connecting…)"));
            QVERIFY(!picker->chooseButton()->isEnabled());
            picker->homeButton()->click();
            QCOMPARE(picker->path(), QString());
            // Called directly because the button is disabled and would swallow a click. Without a
            // path it must neither call back nor accept the dialog, which the result after Escape
            // confirms.
            picker->choose();
            QTest::keyClick(picker.get(), Qt::Key_Escape);
            QVERIFY(!chosen);
            QCOMPARE(picker->result(), int(QDialog::Rejected));
        } else {
            QCOMPARE(picker->footerLabel()->text(), QStringLiteral("/Media/Photos"));
            QCOMPARE(crumbButtonsText(*picker), QStringLiteral("Media;*Photos"));
            // The crumb shortens the path from "Media/Photos" to "Media" with no connection to
            // list it on, so the sheet must not enter a loading state that nothing would end.
            picker->crumbButtons().first()->click();
            QCOMPARE(picker->path(), QStringLiteral("Media"));
            QVERIFY(!picker->isLoading());
            picker->chooseButton()->click();
            QCOMPARE(chosen, std::optional(QStringLiteral("Media")));
        }
    }

    // Lists, enters and creates folders on the emulated device, and hands back the path on show.
    void devicePicksAndCreatesFolders() {
        test::ShellRig rig;
        test::DriveEmulator emulator;
        const fs::path media = emulator.drivePath("Media");
        fs::create_directories(media / "Photos" / "2024");
        fs::create_directories(media / "Trips");
        fs::create_directories(media / ".cache");
        test::writeBytes(media / "song.mp3", test::patternBytes(5));
        const auto id = rig.connections
                            .upsertServer(std::nullopt, "Colo", emulator.baseURL(),
                                          emulator.username(), emulator.password(), false)
                            .id;
        std::optional<QString> chosen;
        // The picker is given the share's name and finds its id on the device. The lambda refers
        // to the rig, which is declared earlier and so is destroyed after the picker.
        RemoteFolderPicker picker(
            q(id), "Media", "", [&](const QString& path) { chosen = path; },
            RemoteFolderPicker::Options{.makeClient = [&rig](const std::string& serverID) {
                return rig.connections.makeClient(serverID);
            }});
        QCOMPARE(picker.size(), QSize(480, 440));
        QCOMPARE(picker.titleLabel()->text(), QStringLiteral("Choose Folder in Media"));
        QCOMPARE(picker.path(), QStringLiteral("/"));
        // Creating a folder needs the share's id, which is unknown until the lookup has answered.
        // The button is enabled once the id is there.
        QVERIFY(!picker.newFolderButton()->isEnabled());
        QCOMPARE(picker.newFolderButton()->toolTip(), QStringLiteral("New folder here"));
        // While the share is looked up: an empty list, not loading.
        QVERIFY(!picker.isLoading());
        QCOMPARE(picker.emptyText()->text(), QStringLiteral("No subfolders here"));
        picker.show();
        QVERIFY(settled(picker));
        QCOMPARE(picker.driveID(), q(emulator.driveID("Media")));
        // Dot folders are shown on a device, unlike in the SFTP sheet, and the file is left out.
        QCOMPARE(folderNames(picker), (QStringList{".cache", "Photos", "Trips"}));
        QVERIFY(picker.newFolderButton()->isEnabled());
        QCOMPARE(picker.footerLabel()->text(), QStringLiteral("/"));
        test::saveScreen(picker, "picker-device-root");

        picker.enterFolder("Photos");
        QVERIFY(settled(picker));
        QCOMPARE(picker.path(), QStringLiteral("/Photos"));
        QCOMPARE(folderNames(picker), QStringList{"2024"});
        QCOMPARE(crumbButtonsText(picker), QStringLiteral("*Photos"));

        // A new folder in the folder on show; the name is cleared for the next prompt.
        picker.newFolderButton()->click();
        QVERIFY(picker.namePrompt());
        QCOMPARE(picker.namePrompt()->field()->text(), QString());
        picker.namePrompt()->field()->setText("Vacation");
        test::saveScreen(*picker.namePrompt(), "picker-device-new-folder");
        picker.namePrompt()->confirmButton()->click();
        QCOMPARE(picker.newFolderName(), QString());
        // The folder starts with one name, so a count of two means that the creation has finished
        // and the new listing has arrived. The name is then also checked on the emulator's disk,
        // apart from what the sheet shows.
        QVERIFY(QTest::qWaitFor([&] { return picker.folders().size() == 2; }, 20000));
        QVERIFY(settled(picker));
        QCOMPARE(folderNames(picker), (QStringList{"2024", "Vacation"}));
        QVERIFY(fs::is_directory(media / "Photos" / "Vacation"));
        QCOMPARE(picker.path(), QStringLiteral("/Photos"));
        test::saveScreen(picker, "picker-device-created");

        // Cancelling keeps the typed name for the next prompt.
        QTRY_VERIFY(!picker.namePrompt());
        // Opened only after the previous prompt has gone, since a prompt closes through the event
        // loop and not within the click.
        picker.beginNewFolder();
        picker.namePrompt()->field()->setText("Draft");
        picker.namePrompt()->cancelButton()->click();
        QCOMPARE(picker.newFolderName(), QStringLiteral("Draft"));
        QTRY_VERIFY(!picker.namePrompt());
        picker.beginNewFolder();
        QCOMPARE(picker.namePrompt()->field()->text(), QStringLiteral("Draft"));

        // A name that is not one path component is never sent; the folder is listed again.
        const auto mkdirs = emulator.requests(test::RequestKind::mkdir).size();
        const auto lists = emulator.requests(test::RequestKind::list).size();
        // Joined to "/Photos", this name would lead out of the folder and create Trips2 at the top
        // of the share, which is the place checked below. One more list request and no further
        // mkdir show that the name was stopped before it reached the device.
        picker.namePrompt()->field()->setText("../Trips2");
        picker.namePrompt()->confirmButton()->click();
        QVERIFY(settled(picker));
        QCOMPARE(emulator.requests(test::RequestKind::list).size(), lists + 1);
        QCOMPARE(emulator.requests(test::RequestKind::mkdir).size(), mkdirs);
        QVERIFY(!fs::exists(media / "Trips2"));

        // A failed listing is an empty folder, with no message.
        emulator.failNext(test::RequestKind::list, 500);
        // The next list request is set to fail with status 500. The SFTP and SMB sheets would show
        // an error at this point; the device sheet leaves loadError() empty and looks the same as
        // for a folder without subfolders.
        picker.enterFolder("2024");
        QVERIFY(settled(picker));
        QVERIFY(picker.folders().empty());
        QVERIFY(!picker.loadError());
        QCOMPARE(picker.emptyText()->text(), QStringLiteral("No subfolders here"));

        picker.homeButton()->click();
        QVERIFY(settled(picker));
        QCOMPARE(picker.path(), QStringLiteral("/"));
        QCOMPARE(picker.crumbButtons().size(), 0);
        // The share's root is handed over as "/", not as an empty string, so a device path keeps
        // its leading slash at each level.
        QTest::keyClick(&picker, Qt::Key_Return);
        QCOMPARE(chosen, std::optional(QStringLiteral("/")));
    }

    // A share that is not found (names match exactly) or a device that is not saved: an empty
    // list, no new folder, and the path on show can still be chosen unchanged.
    void deviceWithoutTheShare_data() {
        QTest::addColumn<QString>("serverID");  // "saved" for the emulator's device
        QTest::addColumn<QString>("driveName");
        QTest::addColumn<QString>("initial");
        QTest::addColumn<QString>("crumbs");
        // The emulator's share is called "Media". The device and the login are valid in this row,
        // so the lookup itself succeeds and only the exact comparison of names finds nothing.
        QTest::newRow("share name in another case") << "saved"
                                                    << "media"
                                                    << ""
                                                    << "";
        QTest::newRow("no saved device") << "gone"
                                         << "Media"
                                         << "/Photos/2024"
                                         << "Photos;*2024";
        // Seven crumbs are more than a short trail and let the rendered screen show how the row
        // copes with its width. The names with spaces stay one crumb each.
        QTest::newRow("a long path")
            << "gone"
            << "Media"
            << "/Archive/Projects/2019/Client Work/Final Deliverables/Approved/Masters"
            << "Archive;Projects;2019;Client Work;Final Deliverables;Approved;*Masters";
    }
    void deviceWithoutTheShare() {
        QFETCH(QString, serverID);
        QFETCH(QString, driveName);
        QFETCH(QString, initial);
        QFETCH(QString, crumbs);
        test::ShellRig rig;
        test::DriveEmulator emulator;
        fs::create_directories(emulator.drivePath("Media") / "Photos");
        // The device is saved in each row, but only the "saved" row uses its id. The other rows
        // ask for "gone", an id that the store does not hold.
        const auto id = rig.connections
                            .upsertServer(std::nullopt, "Colo", emulator.baseURL(),
                                          emulator.username(), emulator.password(), false)
                            .id;
        std::optional<QString> chosen;
        RemoteFolderPicker picker(
            serverID == "saved" ? q(id) : serverID, driveName, initial,
            [&](const QString& path) { chosen = path; },
            RemoteFolderPicker::Options{.makeClient = [&rig](const std::string& s) {
                return rig.connections.makeClient(s);
            }});
        picker.show();
        QVERIFY(settled(picker));
        QCOMPARE(picker.driveID(), QString());
        QVERIFY(picker.folders().empty());
        QVERIFY(!picker.newFolderButton()->isEnabled());
        QVERIFY(picker.emptyText()->isVisible());
        QCOMPARE(picker.emptyText()->text(), QStringLiteral("No subfolders here"));
        QCOMPARE(crumbButtonsText(picker), crumbs);
        // Without a share id there is nothing to list, so the sheet must not send a request at
        // all, not even one that would fail.
        QCOMPARE(emulator.requests(test::RequestKind::list).size(), std::size_t(0));
        test::saveScreen(picker,
                         "picker-device-" + QString(QTest::currentDataTag()).replace(' ', '-'));
        // Escape comes first to show that leaving the sheet does not call back. The button is
        // clicked afterwards on the same object, so a value in chosen can only come from that
        // click.
        QTest::keyClick(&picker, Qt::Key_Escape);
        QVERIFY(!chosen);
        picker.chooseButton()->click();
        // An empty initial path becomes "/". Any other is returned as it was given, although it
        // was never checked against a device.
        QCOMPARE(chosen, std::optional(initial.isEmpty() ? QStringLiteral("/") : initial));
    }
};

// QTEST_MAIN creates the application object that widgets need and runs the slots. The class is
// declared in a source file and not in a header, so the moc output has to be included after it for
// its slots to be found.
QTEST_MAIN(FolderPickersTest)
#include "FolderPickersTest.moc"
