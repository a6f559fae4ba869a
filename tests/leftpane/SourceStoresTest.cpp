// The SFTP and SMB left-pane sources over in-memory servers: rows, crumbs, going up, drag items,
// errors, the connection's lifetime, and the generation rule with listings finishing out of order.
#include <QCoreApplication>
#include <QtTest>
#include <future>
#include <thread>

#include "app/guithread/Tasks.h"
#include "app/sftp/SFTPStore.h"
#include "app/smb/SMBStore.h"
#include "tests/guithread/WorkerSettle.h"
#include "tests/leftpane/GatedLinks.h"
#include "tests/support/MemoryKeychain.h"

namespace tarnwick::test {

namespace {
QStringList names(const std::vector<app::LeftRow>& rows) {
    QStringList out;
    for (const auto& r : rows) {
        out << r.name;
    }
    return out;
}
// Joins each crumb as "name=id", so one comparison covers both. "Build=" therefore means a crumb
// whose id is empty.
QStringList crumbText(const std::vector<app::Crumb>& crumbs) {
    QStringList out;
    for (const auto& c : crumbs) {
        out << c.name + QLatin1Char('=') + c.id;
    }
    return out;
}
// Returns a pointer into the vector it was given, or null when no row has the name. Callers use it
// within the same expression, so it works even when the vector is a temporary.
const app::LeftRow* row(const std::vector<app::LeftRow>& rows, const QString& name) {
    for (const auto& r : rows) {
        if (r.name == name) {
            return &r;
        }
    }
    return nullptr;
}
}  // namespace

// One object runs every slot, so the fakes' counters and the link log carry over from test to
// test. That is why tests note a count first and then check the difference.
class SourceStoresTest : public QObject {
    Q_OBJECT

    platform::MemoryKeychain keychain;
    app::SFTPConnectionStore servers{keychain};
    app::SMBConnectionStore shares{keychain};
    // The fakes, the gates and the log are used by links on worker threads. As members they
    // outlive each store a test creates, which matters where a listing ends after its store.
    FakeSFTPState sftp;
    FakeSMBState smb;
    // A closed gate holds the listing of that path on its worker until it is opened, which lets a
    // test choose the order in which listings finish.
    Gates gates;
    // Records which link last listed a path and how often each link was closed, so a test can tell
    // one connection from another where a plain total could not.
    LinkLog links;
    std::string serverID, shareID;

    std::unique_ptr<app::SFTPStore> sftpStore(const std::string& id) {
        app::SFTPStore::Options o;
        o.store = &servers;
        o.session.knownHostsFile = QDir::tempPath().toStdString() + "/tarnwick-source-known";
        // Each connection gets a link of its own over the one shared fake server, so connects and
        // closes can be told apart per link.
        o.session.makeLink = [this] { return std::make_unique<GatedSFTPLink>(sftp, gates, links); };
        return std::make_unique<app::SFTPStore>(QString::fromStdString(id), "Build", o);
    }
    std::unique_ptr<app::SMBStore> smbStore(const std::string& id) {
        app::SMBStore::Options o;
        o.store = &shares;
        o.client.makeLink = [this] { return std::make_unique<GatedSMBLink>(smb, gates, links); };
        return std::make_unique<app::SMBStore>(QString::fromStdString(id), "NAS", o);
    }

private slots:
    // Stores close their connections on workers; let one test's closes land before the next
    // test counts its own.
    void cleanup() {
        // Has to come before the wait. A test that fails early may leave a gate closed, and its
        // worker would then never finish.
        gates.openAll();
        app::workerPool().waitForDone();
    }

    void init() {
        serverID = servers.upsertServer(std::nullopt, "Build", "127.0.0.1", 22, "u", "p", "").id;
        shareID =
            shares.upsertShare(std::nullopt, "NAS", "127.0.0.1", 445, "share", "u", "p", "").id;
        using N = app::SFTPName;
        // The modes are octal POSIX values: 04xxxx is a folder, 010xxxx a regular file and 012xxxx
        // a symbolic link. Of these ten entries only "A", "Z", "a" and "b.TXT" may appear. The
        // others start with a dot, are a link, contain a slash or are empty.
        sftp.folders["/home/u"] = {
            {".", 040755u, 0, 1},        {"b.TXT", 0100644u, 5, 1}, {"Z", 040755u, 0, 1},
            {".hidden", 0100644u, 1, 1}, {"a", 0100644u, 10, 1},    {"A", 040755u, 0, 1},
            {"link", 0120777u, 1, 1},    {"a/b", 0100644u, 1, 1},   {"", 0100644u, 1, 1},
            {"...", 0100644u, 1, 1},
        };
        sftp.folders["/a"] = {N{"from-a", 0100644u, 1, 1}};
        sftp.folders["/b"] = {N{"from-b", 0100644u, 1, 1}};
        sftp.folders["/"] = {N{"etc", 040755u, 0, 1}, N{"ten", 0100644u, 10, 1}};
        sftp.folders["/etc"] = {};
        sftp.folders["/srv/data"] = {N{"a", 040755u, 0, 1}};
        sftp.folders["/srv/data/a"] = {N{"b", 040755u, 0, 1}};
        sftp.folders["/srv/data/a/b"] = {};
        // One more than the largest signed 64-bit value, so a plain conversion to the row's size
        // could not hold it.
        const std::uint64_t huge = std::uint64_t{1} << 63;
        // "secret" carries the hidden flag and ".profile" does not, which separates hiding by flag
        // from hiding by name. The backslash in the last name is a path separator in SMB.
        smb.folders[""] = {{".", 0, true, false, {}},           {"..", 0, true, false, {}},
                           {"Media", 0, true, false, {}},       {".profile", 3, false, false, {}},
                           {"secret", 4, false, true, {}},      {"a.txt", 7, false, false, {}},
                           {"big.iso", huge, false, false, {}}, {"a\\b", 1, false, false, {}}};
        smb.folders["Media"] = {{"2024", 0, true, false, {}}, {"clip.mov", 9, false, false, {}}};
        smb.folders["Media/2024"] = {};
        smb.folders["x"] = {{"from-x", 1, false, false, {}}};
        smb.folders["y"] = {{"from-y", 1, false, false, {}}};
    }

    void sftpListsTheStartFolderSortedWithoutDotAndUnsafeNames() {
        auto s = sftpStore(serverID);
        // Before the first listing the start folder is unknown, so the root crumb has its name but
        // an empty id.
        QCOMPARE(crumbText(s->crumbs()), QStringList{"Build="});
        QCOMPARE(s->icon(), QString("terminal"));
        QCOMPARE(s->footerNote(), QString());
        s->reload();
        // Set within the call itself, not when the worker starts, so waiting for it to clear
        // cannot end too early.
        QVERIFY(s->isBusy());
        QTRY_VERIFY(!s->isBusy());
        QCOMPARE(s->currentPath(), QString("/home/u"));
        QCOMPARE(s->rootPath(), QString("/home/u"));
        QCOMPARE(names(s->rows()), (QStringList{"A", "Z", "a", "b.TXT"}));
        QCOMPARE(row(s->rows(), "b.TXT")->ext, QString("txt"));
        QCOMPARE(row(s->rows(), "a")->ext, QString());
        QCOMPARE(row(s->rows(), "a")->id, QString("a"));
        QVERIFY(!s->sourceError());
        const auto drag = s->dragItem(*row(s->rows(), "a"));
        QVERIFY(drag);
        const auto item = std::get<app::SFTPDragItem>(*drag);
        QCOMPARE(item.remotePath, std::string("/home/u/a"));
        QCOMPARE(item.size, std::int64_t{10});
        // Folders give no drag item here, unlike in the local source.
        QVERIFY(!s->dragItem(*row(s->rows(), "A")));
    }

    void sftpCrumbsAndGoingUp() {
        // Passing the existing id updates that entry instead of adding one. It is done before the
        // store is created, so the first listing uses the new start folder.
        servers.upsertServer(serverID, "Build", "127.0.0.1", 22, "u", "", "/srv/data");
        auto s = sftpStore(serverID);
        s->reload();
        QTRY_VERIFY(!s->isBusy());
        // Going up stops at the start folder, not at the server's root. No listing begins, so the
        // busy state can be checked at once.
        s->goUp();  // in the start folder: nothing
        QVERIFY(!s->isBusy());
        s->navigate("/srv/data/a/b");
        QTRY_COMPARE(s->currentPath(), QString("/srv/data/a/b"));
        // The crumbs begin at the start folder: "/srv/data" is one crumb under the server's name,
        // and only "a" and "b" are added below it.
        QCOMPARE(crumbText(s->crumbs()),
                 (QStringList{"Build=/srv/data", "a=/srv/data/a", "b=/srv/data/a/b"}));
        s->goUp();
        QTRY_COMPARE(s->currentPath(), QString("/srv/data/a"));
        s->goUp();
        QTRY_COMPARE(s->currentPath(), QString("/srv/data"));

        // With "/" as the start folder, joining a name must not double the slash: "ten" becomes
        // "/ten", not "//ten".
        servers.upsertServer(serverID, "Build", "127.0.0.1", 22, "u", "", "/");
        auto r = sftpStore(serverID);
        r->reload();
        QTRY_COMPARE(r->currentPath(), QString("/"));
        QCOMPARE(crumbText(r->crumbs()), QStringList{"Build=/"});
        const auto ten = r->dragItem(*row(r->rows(), "ten"));
        QCOMPARE(std::get<app::SFTPDragItem>(*ten).remotePath, std::string("/ten"));
        r->open(*row(r->rows(), "etc"));
        QTRY_COMPARE(r->currentPath(), QString("/etc"));
        QCOMPARE(crumbText(r->crumbs()), (QStringList{"Build=/", "etc=/etc"}));
    }

    void sftpFailureDropsTheSessionAndTheNextListingReconnects() {
        auto s = sftpStore(serverID);
        s->reload();
        QTRY_VERIFY(!s->isBusy());
        const int connects = sftp.connects;
        const int disconnects = sftp.disconnects;
        s->navigate("/missing");
        QTRY_VERIFY(!s->isBusy());
        QVERIFY(s->rows().empty());
        QCOMPARE(s->sourceError(), std::optional<QString>("no such folder"));
        // A failed listing clears the rows but leaves the path at the last folder that was listed,
        // unlike the local source, which moves to the folder that failed.
        QCOMPARE(s->currentPath(), QString("/home/u"));
        // The dropped session is closed on a worker, possibly after the error has shown, so this
        // count has to be waited for.
        QTRY_COMPARE(sftp.disconnects.load(), disconnects + 1);
        s->reload();
        QTRY_VERIFY(!s->isBusy());
        QCOMPARE(sftp.connects.load(), connects + 1);
        QVERIFY(!s->sourceError());

        // No entry has this id, so the listing fails with a message of its own.
        auto gone = sftpStore("removed");
        gone->reload();
        QTRY_VERIFY(!gone->isBusy());
        QCOMPARE(gone->sourceError(),
                 std::optional<QString>("This SFTP server is no longer configured."));
    }

    // A saved port of 2^32 + 22 (or + 445) must not reach the server as 22 (or 445).
    void savedPortsBeyondTheRangeFailTheListingWithoutConnecting() {
        const int sftpConnects = sftp.connects;
        const int smbOpened = smb.opened;
        const std::string farServer =
            servers.upsertServer(std::nullopt, "Far", "127.0.0.1", 4294967318, "u", "p", "").id;
        const std::string farShare =
            shares.upsertShare(std::nullopt, "Far", "127.0.0.1", 4294967741, "share", "u", "p", "")
                .id;
        auto s = sftpStore(farServer);
        s->reload();
        QTRY_VERIFY(!s->isBusy());
        QVERIFY(s->sourceError().value_or("").startsWith("invalid port 4294967318"));
        auto m = smbStore(farShare);
        m->loadRoot();
        QTRY_VERIFY(!m->isBusy());
        QVERIFY(m->sourceError().value_or("").startsWith("invalid port 4294967741"));
        // Unchanged counts show that the port is refused before a link is opened, not after a
        // failed attempt.
        QCOMPARE(sftp.connects.load(), sftpConnects);
        QCOMPARE(smb.opened.load(), smbOpened);
    }

    void sftpNewestListingPublishesWhicheverFinishesFirst() {
        // Both listings start without a session, so each connects on its own worker.
        {
            auto s = sftpStore(serverID);
            // Closed before navigating, because the worker may reach the listing at once.
            gates.close("/a");
            s->navigate("/a");
            s->navigate("/b");
            QTRY_COMPARE(s->currentPath(), QString("/b"));
            QVERIFY(!s->isBusy());
            // Noted once "/b" is shown and while "/a" is still held, so the next disconnect can
            // only be the late listing's.
            const int disconnects = sftp.disconnects;
            gates.open("/a");
            // The late listing's session is closed (the kept one was made for a newer listing),
            // and its rows are not shown.
            QTRY_COMPARE(sftp.disconnects.load(), disconnects + 1);
            QCOMPARE(s->currentPath(), QString("/b"));
            QCOMPARE(names(s->rows()), QStringList{"from-b"});
        }
        {
            // The other order: the older listing ends first. Its rows must not appear even for a
            // moment, so the source stays busy with an empty path until "/b" arrives.
            auto s = sftpStore(serverID);
            gates.close("/a");
            gates.close("/b");
            s->navigate("/a");
            s->navigate("/b");
            gates.open("/a");
            // The /a listing has ended and its result arrived; only /b's worker is held.
            QVERIFY(workersSettled(1));
            QVERIFY(s->isBusy());
            QCOMPARE(s->currentPath(), QString());
            gates.open("/b");
            QTRY_VERIFY(!s->isBusy());
            QCOMPARE(names(s->rows()), QStringList{"from-b"});
        }
    }

    // A: connects, lists slowly; B: connects, finishes first, its session is kept; C: reuses B's
    // session and is still listing when A finishes. A's late session must not replace B's: that
    // would close B's session under C and show an error for a folder that is fine.
    void sftpLateSessionLeavesTheOneANewerListingUses() {
        sftp.folders["/c"] = {app::SFTPName{"from-c", 0100644u, 1, 1}};
        const int disconnects = sftp.disconnects;
        int sa = 0, sb = 0;
        {
            auto s = sftpStore(serverID);
            gates.close("/a");
            s->navigate("/a");
            s->navigate("/b");
            QTRY_COMPARE(s->currentPath(), QString("/b"));
            // Zero means that no link has listed the path yet. "/b" may be finished before the
            // worker for "/a" gets this far, so its link number has to be waited for.
            QTRY_VERIFY(links.listedOn("/a") != 0);
            sa = links.listedOn("/a");
            sb = links.listedOn("/b");
            QVERIFY(sa != sb);
            // Taken after both connections exist. The same count further down proves that "/c" and
            // the reload made no new one.
            const int connects = sftp.connects;

            gates.close("/c");
            s->navigate("/c");
            // The listing of "/c" must be running on B's link before "/a" is released; otherwise
            // the late session would arrive with nobody using the kept one.
            QTRY_COMPARE(links.listedOn("/c"), sb);
            gates.open("/a");
            QTRY_COMPARE(links.closes(sa), 1);
            gates.open("/c");
            QTRY_VERIFY(!s->isBusy());
            QCOMPARE(s->sourceError(), std::optional<QString>());
            QCOMPARE(s->currentPath(), QString("/c"));
            QCOMPARE(names(s->rows()), QStringList{"from-c"});

            // B's session is still the one held.
            s->reload();
            QTRY_VERIFY(!s->isBusy());
            QCOMPARE(names(s->rows()), QStringList{"from-c"});
            QCOMPARE(links.listedOn("/c"), sb);
            QCOMPARE(sftp.connects.load(), connects);
            QCOMPARE(links.closes(sb), 0);
        }
        // Leaving the block destroyed the store, whose session is closed on a worker. After this
        // wait the counts are final: two sessions, each closed once.
        app::workerPool().waitForDone();
        QCOMPARE(links.closes(sa), 1);
        QCOMPARE(links.closes(sb), 1);
        QCOMPARE(sftp.disconnects.load(), disconnects + 2);
    }

    // W connects and finishes (its session is kept although X is newer); X connected before W's
    // session was held and is still listing; Z reuses W's session. When X finishes, its session
    // must not replace W's: Z, newer than X, is listing on it. The same for SFTP and SMB.
    void lateConnectionLeavesTheOneANewerReuserUses_data() {
        QTest::addColumn<bool>("sftpSource");
        QTest::newRow("sftp") << true;
        QTest::newRow("smb") << false;
    }
    void lateConnectionLeavesTheOneANewerReuserUses() {
        QFETCH(bool, sftpSource);
        // Folders of this test's own: the link log keeps which link listed a path last.
        const std::string w = sftpSource ? "/reuse-w" : "reuse-w";
        const std::string x = sftpSource ? "/reuse-x" : "reuse-x";
        const std::string z = sftpSource ? "/reuse-z" : "reuse-z";
        // The file is named after the folder's last letter, so "/reuse-w" holds "file-of-w" and
        // the rows show which listing was published. Both fakes are filled, and the chosen source
        // reads its own.
        for (const std::string& folder : {w, x, z}) {
            const std::string file = "file-of-" + folder.substr(folder.size() - 1);
            sftp.folders[folder] = {app::SFTPName{file, 0100644u, 1, 1}};
            smb.folders[folder] = {{file, 1, false, false, {}}};
        }
        // Held through the common base, so the same steps drive both kinds of source.
        std::unique_ptr<app::RemoteSource> source;
        if (sftpSource) {
            source = sftpStore(serverID);
        } else {
            source = smbStore(shareID);
        }
        const auto navigate = [&](const std::string& p) {
            source->navigate(QString::fromStdString(p));
        };
        gates.close(w);
        gates.close(x);
        navigate(w);
        navigate(x);
        // Both links must have reached their listing before W is released. If X had not connected
        // yet, it could take over W's session and there would be no second one to arrive late.
        QTRY_VERIFY(links.listedOn(w) != 0 && links.listedOn(x) != 0);
        const int sw = links.listedOn(w);
        const int sx = links.listedOn(x);
        QVERIFY(sw != sx);
        gates.open(w);
        // W's result has arrived; only X's worker is held.
        QVERIFY(workersSettled(1));
        // Holds Z in its listing while X finishes, which is the moment at which replacing the
        // session would do harm.
        gates.close(z);
        navigate(z);
        QTRY_COMPARE(links.listedOn(z), sw);
        gates.open(x);
        QTRY_COMPARE(links.closes(sx), 1);
        gates.open(z);
        QTRY_VERIFY(!source->isBusy());
        QCOMPARE(source->sourceError(), std::optional<QString>());
        QCOMPARE(names(source->rows()), QStringList{"file-of-z"});
        // W's link is still open after X's was closed, so the late connection was the one given
        // up.
        QCOMPARE(links.closes(sw), 0);
    }

    // A late session is still kept when the newest listing failed and dropped the held one.
    void sftpLateSessionIsKeptWhenTheNewestListingFailed() {
        gates.close("/a");
        auto s = sftpStore(serverID);
        s->navigate("/a");
        s->navigate("/missing");
        QTRY_VERIFY(!s->isBusy());
        QVERIFY(s->sourceError());
        QTRY_VERIFY(links.listedOn("/a") != 0);
        const int sa = links.listedOn("/a");
        // No session is held at this point: the failed listing dropped its own and "/a" has not
        // delivered one. The start folder, learned from a session, is therefore still unknown.
        QCOMPARE(s->rootPath(), QString());
        gates.open("/a");
        // Kept: its start folder becomes the store's.
        QTRY_COMPARE(s->rootPath(), QString("/home/u"));
        // The link is logged for a path even when listing it fails, so the failed connection can
        // be looked up and checked as well.
        QCOMPARE(links.closes(links.listedOn("/missing")), 1);
        const int connects = sftp.connects;
        s->navigate("/b");
        QTRY_VERIFY(!s->isBusy());
        QCOMPARE(names(s->rows()), QStringList{"from-b"});
        // The next listing runs on the late session, with no new connection and no close.
        QCOMPARE(links.listedOn("/b"), sa);
        QCOMPARE(sftp.connects.load(), connects);
        QCOMPARE(links.closes(sa), 0);
    }

    void sftpSessionIsClosedOnceWhenTheStoreGoes() {
        const int before = sftp.disconnects;
        {
            auto s = sftpStore(serverID);
            s->reload();
            QTRY_VERIFY(!s->isBusy());
        }
        QTRY_COMPARE(sftp.disconnects.load(), before + 1);
        // The wait above ends at the first close. Letting the workers settle and counting again
        // would reveal a second one.
        QVERIFY(workersSettled());
        QCOMPARE(sftp.disconnects.load(), before + 1);
    }

    // A connection made by a listing that ends after its store is gone is closed, once, and off
    // the GUI thread (closing waits on the network), although the result arrives there.
    void connectionsFinishingAfterTheStoreWentAreClosedOnceOffTheGuiThread() {
        const int disconnects = sftp.disconnects;
        const int closed = smb.closed;
        gates.close("/a");
        gates.close("x");
        {
            // Both stores are destroyed at the end of this block, while the closed gates keep
            // their listings from finishing.
            auto s = sftpStore(serverID);
            auto m = smbStore(shareID);
            s->navigate("/a");
            m->navigate("x");
        }
        gates.open("/a");
        gates.open("x");
        // Lets the listings end before the event loop runs. Their results are then delivered by
        // the waits below, which start the closing on workers.
        app::workerPool().waitForDone();
        QTRY_COMPARE(sftp.disconnects.load(), disconnects + 1);
        QTRY_COMPARE(smb.closed.load(), closed + 1);
        QVERIFY(workersSettled());
        QCOMPARE(sftp.disconnects.load(), disconnects + 1);
        QCOMPARE(smb.closed.load(), closed + 1);
        QCOMPARE(links.closedOnGuiThread(), 0);
    }

    void smbListsTheRootWithoutHiddenAndUnsafeNames() {
        const int opened = smb.opened;
        auto s = smbStore(shareID);
        // The root of a share is the empty path, so this id is empty for good, not just until the
        // first listing.
        QCOMPARE(crumbText(s->crumbs()), QStringList{"NAS="});
        s->loadRoot();
        QTRY_VERIFY(!s->isBusy());
        // The unflagged ".profile" is shown, while the flagged "secret", the two dot folders and
        // the name with a backslash are not.
        QCOMPARE(names(s->rows()), (QStringList{"Media", ".profile", "a.txt", "big.iso"}));
        // The size of 2^63 is held at the largest signed value, 2^63 - 1; wrapping would make it
        // negative.
        QCOMPARE(row(s->rows(), "big.iso")->size, std::numeric_limits<std::int64_t>::max());
        QVERIFY(row(s->rows(), "a.txt")->modified);
        QCOMPARE(row(s->rows(), ".profile")->ext, QString());
        QCOMPARE(row(s->rows(), "a.txt")->id, QString("a.txt"));
        QCOMPARE(std::get<app::SMBDragItem>(*s->dragItem(*row(s->rows(), "a.txt"))).remotePath,
                 std::string("a.txt"));
        QVERIFY(!s->dragItem(*row(s->rows(), "Media")));
        s->open(*row(s->rows(), "Media"));
        QTRY_COMPARE(s->currentPath(), QString("Media"));
        QCOMPARE(std::get<app::SMBDragItem>(*s->dragItem(*row(s->rows(), "clip.mov"))).remotePath,
                 std::string("Media/clip.mov"));
        s->open(*row(s->rows(), "2024"));
        QTRY_COMPARE(s->currentPath(), QString("Media/2024"));
        QCOMPARE(crumbText(s->crumbs()), (QStringList{"NAS=", "Media=Media", "2024=Media/2024"}));
        s->goUp();
        QTRY_COMPARE(s->currentPath(), QString("Media"));
        s->goUp();
        QTRY_COMPARE(s->currentPath(), QString());
        // Going up from the root keeps the path empty.
        s->goUp();
        QTRY_VERIFY(!s->isBusy());
        QCOMPARE(s->currentPath(), QString());
        // One client served every listing.
        QCOMPARE(smb.opened.load(), opened + 1);
    }

    void smbFailureMakesTheNextListingLogInAgain() {
        auto s = smbStore(shareID);
        s->loadRoot();
        QTRY_VERIFY(!s->isBusy());
        // Both counts are taken before the failure. One login and one logoff more at the end mean
        // the failed client was replaced exactly once.
        const int opened = smb.opened;
        const int closed = smb.closed;
        s->navigate("nowhere");
        QTRY_VERIFY(!s->isBusy());
        QVERIFY(s->sourceError());
        QVERIFY(s->rows().empty());
        s->loadRoot();
        QTRY_VERIFY(!s->isBusy());
        QCOMPARE(smb.opened.load(), opened + 1);
        // The failed client is logged off once the new one replaces it.
        QTRY_COMPARE(smb.closed.load(), closed + 1);

        auto gone = smbStore("removed");
        gone->loadRoot();
        QTRY_VERIFY(!gone->isBusy());
        QCOMPARE(gone->sourceError(),
                 std::optional<QString>("This SMB share is no longer configured."));
    }

    // The SMB counterpart of the first SFTP case: "y" overtakes "x", whose rows are dropped when
    // it ends and whose client is logged off.
    void smbNewestListingPublishesWhicheverFinishesFirst() {
        auto s = smbStore(shareID);
        gates.close("x");
        s->navigate("x");
        s->navigate("y");
        QTRY_COMPARE(s->currentPath(), QString("y"));
        QVERIFY(!s->isBusy());
        // Read while "x" is still held, so the increase by one below belongs to its client.
        const int closed = smb.closed;
        gates.open("x");
        QTRY_COMPARE(smb.closed.load(), closed + 1);
        QCOMPARE(s->currentPath(), QString("y"));
        QCOMPARE(names(s->rows()), QStringList{"from-y"});
    }

    // As for SFTP: a client logged in by a listing that finishes late must not log off the
    // client a newer listing is still listing on.
    void smbLateClientLeavesTheOneANewerListingUses() {
        const int closed = smb.closed;
        int ca = 0, cb = 0;
        {
            auto s = smbStore(shareID);
            gates.close("x");
            s->navigate("x");
            s->navigate("y");
            QTRY_COMPARE(s->currentPath(), QString("y"));
            QTRY_VERIFY(links.listedOn("x") != 0);
            ca = links.listedOn("x");
            cb = links.listedOn("y");
            QVERIFY(ca != cb);
            // Counted after both logins; "Media" and the home listing must add none.
            const int opened = smb.opened;

            gates.close("Media");
            s->navigate("Media");
            // Confirms that "Media" is being listed on the client of "y" before "x" is let go,
            // since the test depends on that overlap.
            QTRY_COMPARE(links.listedOn("Media"), cb);
            gates.open("x");
            QTRY_COMPARE(links.closes(ca), 1);
            gates.open("Media");
            QTRY_VERIFY(!s->isBusy());
            QCOMPARE(s->sourceError(), std::optional<QString>());
            QCOMPARE(s->currentPath(), QString("Media"));
            QCOMPARE(names(s->rows()), (QStringList{"2024", "clip.mov"}));

            s->goHome();
            QTRY_VERIFY(!s->isBusy());
            QCOMPARE(s->currentPath(), QString());
            // The root was listed on the same client, so the late one did not displace it.
            QCOMPARE(links.listedOn(""), cb);
            QCOMPARE(smb.opened.load(), opened);
            QCOMPARE(links.closes(cb), 0);
        }
        // The store is gone and logs its client off on a worker, so the exact totals can be read
        // only after this wait.
        app::workerPool().waitForDone();
        QCOMPARE(links.closes(ca), 1);
        QCOMPARE(links.closes(cb), 1);
        QCOMPARE(smb.closed.load(), closed + 2);
    }
};

}  // namespace tarnwick::test

QTEST_GUILESS_MAIN(tarnwick::test::SourceStoresTest)
#include "SourceStoresTest.moc"
