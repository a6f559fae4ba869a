// The browsing model against a scripted device: publish rules, orders and texts as tables, and
// the races that need exact timing (listings out of order, a device switched while its shares
// load, a row acted on after the folder moved on).
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QSignalSpy>
#include <QTest>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <future>

#include "app/staging/DownloadStaging.h"
#include "app/transfers/DownloadTarget.h"
#include "app/transfers/DriveStore.h"
#include "kit/UnifiDriveError.h"
#include "tests/guithread/WorkerSettle.h"
#include "tests/support/TestEnv.h"
#include "tests/transfers/FakeDevice.h"
#include "tests/transfers/PropertyCheck.h"

using namespace tarnwick;
using app::DriveStore;
using app::TransferItem;
using test::FakeDevice;

namespace {

// Fields not passed here keep the defaults of kit::DriveNode. Tests hand the store a node built
// here in place of a listed row, for example node("b") after listing node("b"). So the size and
// folder flag given must match those listed: the store also turns down a row whose name is listed
// but whose size differs.
kit::DriveNode node(const std::string& name, bool isDir = false, std::int64_t size = 0) {
    kit::DriveNode n;
    n.name = name;
    n.isDir = isDir;
    n.size = size;
    return n;
}

// The type is fixed at "shared". The id is what listing keys and listing calls carry, as in
// "list:d1:/a", while the name is what the log shows for changes, as in "mkdir Media /a/x".
// Expected strings therefore mix the two.
kit::Drive drive(const std::string& id, const std::string& name) {
    kit::Drive d;
    d.id = id;
    d.name = name;
    d.type = "shared";
    return d;
}

// Keeps the order given, so a comparison also checks sorting. fromStdString decodes UTF-8 and
// turns a stray byte into U+FFFD, so two different invalid names can look equal here. Tests on
// such names compare the std::string bytes instead.
QStringList names(const std::vector<kit::DriveNode>& nodes) {
    QStringList out;
    for (const auto& n : nodes) {
        out << QString::fromStdString(n.name);
    }
    return out;
}

// Takes the error by value so that make_exception_ptr stores its concrete type. errorText chooses
// its wording by that type, and an exception passed through a base class would lose it.
std::exception_ptr errorOf(auto e) {
    return std::make_exception_ptr(e);
}

// A file that cannot be opened reads as an empty string, so a comparison with non-empty text also
// proves that the file exists.
std::string readText(const std::filesystem::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The temporary stream is closed at the end of its statement, so the text is on disk before the
// mode is set. The chmod makes the mode exact whatever the umask is: with umask 077 a new file
// starts as 0600, and asking for 0644 still gives 0644.
void writeText(const std::filesystem::path& p, const std::string& text, mode_t mode = 0600) {
    std::ofstream(p) << text;
    ::chmod(p.c_str(), mode);
}

// Directory iteration has no fixed order, hence the sort. Dot files are included, so a leftover
// ".tarnwick-" partial file shows up in a comparison with the expected names.
QStringList entries(const std::filesystem::path& folder) {
    QStringList out;
    for (const auto& e : std::filesystem::directory_iterator(folder)) {
        out << QString::fromStdString(e.path().filename().string());
    }
    out.sort();
    return out;
}

// A file system without renameat2's RENAME_NOREPLACE (NFS, FUSE), and one refusing links too.
int renameUnsupported(const char*, const char*) {
    errno = EINVAL;
    return -1;
}
int linkRefused(const char*, const char*) {
    // A refused link is reported as an error other than EEXIST, so it cannot be taken for a name
    // already in use. The publisher has to change its method instead of trying the next number.
    errno = EPERM;
    return -1;
}

// One fake device, saved as "S1", with a store on top. The fakes are declared before the store
// because its initialiser uses them. Members are destroyed in reverse order, so the store goes
// while the Rig still holds its references to the fakes. A device call with no scripted answer is
// held until a test answers it, which is how the tests fix the timing.
struct Rig {
    std::shared_ptr<test::FakeSavedDevices> saved = std::make_shared<test::FakeSavedDevices>();
    std::shared_ptr<FakeDevice> device = std::make_shared<FakeDevice>();
    std::shared_ptr<test::FakeFinderDomains> domains = std::make_shared<test::FakeFinderDomains>();
    DriveStore store{saved, domains};
    kit::Drive share = drive("d1", "Media");

    // The device passed as the second argument becomes the client for S1. Saving a record without
    // one gives a device that is known but cannot be connected, which some tests use on purpose.
    Rig() {
        saved->save(kit::ServerConnection{"S1", "Home NAS", "https://127.0.0.1:1", "ann", false},
                    device);
    }
    // Runs before any member is destroyed. Calls that a test left unanswered are released while
    // the store is still there, so no worker stays blocked on a held call.
    ~Rig() { device->answerAll(); }

    // Connected, with a.txt (6 bytes) listed at the share's root and downloads held until answered.
    bool openWithHeldDownloads() {
        // The connection must come first, since opening a share needs a client. False means that
        // one of the two steps did not finish within its five seconds.
        if (!connect() || !openShareAt("/", {node("a.txt", false, 6)})) {
            return false;
        }
        // Switched only after the setup. From here on a download waits in the fake until it is
        // answered, which gives the test time to look at or fill the partial file.
        device->setAnswerAtOnce("download", false);
        return true;
    }

    // Runs `start`, whose download writes `bytes` into its partial file and then fails; returns
    // that partial file's path, empty when it did not go so.
    std::filesystem::path failedAttempt(const std::function<void()>& start,
                                        const std::string& bytes) {
        start();
        auto call = device->waitCall("download");
        if (!call) {
            return {};
        }
        // The third argument of a download call is the local path the client is told to write to.
        // It is the partial file and not the destination name.
        const std::filesystem::path partial = call->args[2];
        // Opening a file that already exists empties it but keeps its mode. No mode is set here
        // because a retry continues only a 0600 partial, so the mode the queue gave the file has
        // to survive this write.
        std::ofstream(partial) << bytes;
        // The outcome must be in place before the answer, because answering releases the worker,
        // which then reads it.
        call->error = errorOf(std::runtime_error("connection lost"));
        device->answer(call);
        // A reference to the live list and not a copy, so the wait below sees the row change. The
        // newest row is the last one, which lets this helper be used again after earlier
        // transfers.
        const auto& rows = store.transferQueue().items();
        if (!QTest::qWaitFor([&] { return !rows.empty() && rows.back().done; }, 5000)) {
            return {};
        }
        // A row that ended without an error also gives an empty path. Callers need check only for
        // emptiness to know that the attempt failed as intended.
        return rows.back().error ? partial : std::filesystem::path();
    }

    // Runs an operation that takes a completion to its end.
    template <class Op>
    bool finish(Op op) {
        // qWaitFor processes events while it waits, which lets results from workers reach the
        // store on this thread. It checks the condition first, so an operation that completes at
        // once is fine too. False means five seconds passed without the completion.
        bool done = false;
        op([&done] { done = true; });
        return QTest::qWaitFor([&] { return done; }, 5000);
    }

    // An empty list stands for the default share "Media", so this helper cannot script a device
    // without shares. statusTexts sets the shares itself for that reason.
    bool connect(std::vector<kit::Drive> shares = {}) {
        if (shares.empty()) {
            shares = {share};
        }
        device->setShares(shares);
        return finish([&](auto then) { store.selectServer("S1", then); });
    }

    // Opens the folder through the navigation the user would use, with its listing answered.
    bool openShareAt(const std::string& path, std::vector<kit::DriveNode> nodes) {
        // Scripted before any navigation, so the request is answered as soon as it reaches the
        // device. The key is "list:", the share's id and the folder, for example "list:d1:/a".
        device->setListing("list:" + share.id + ":" + path, std::move(nodes));
        // openDrive lists the share's root by itself. With a deeper path that first listing is
        // usually not scripted, so it stays held in the fake and its late answer must not matter.
        // With a share already open and path "/", no new request is made here.
        if (!store.selectedDrive()) {
            store.openDrive(share);
        }
        if (path != "/") {
            // setPath changes the path and nothing else. The listing of the new folder is
            // requested by the reload.
            store.setPath(QString::fromStdString(path));
            store.reload();
        }
        // Both conditions are needed: the path changes at once, while the rows belong to it only
        // after the loading has ended.
        return QTest::qWaitFor(
            [&] { return !store.isLoading() && store.path() == QString::fromStdString(path); },
            5000);
    }
};

}  // namespace

// Qt Test runs the private slots one by one, and a slot with a "_data" partner once per row of its
// table. Each test builds its own Rig, so nothing carries over. QVERIFY and QCOMPARE return from
// the function they stand in when they fail. Inside a lambda that ends only the lambda.
class DriveStoreTest : public QObject {
    Q_OBJECT

private slots:
    void aNewModel() {
        Rig rig;
        const DriveStore& s = rig.store;
        // The path is "/" even with no share open. Whether a share is open is told by
        // selectedDrive, not by an empty path.
        QCOMPARE(s.path(), QStringLiteral("/"));
        QCOMPARE(s.status(), QString());
        QVERIFY(s.servers().empty() && s.drives().empty() && s.nodes().empty() &&
                s.transferQueue().items().empty() && s.trashNodes().empty() &&
                s.breadcrumbs().empty());
        QVERIFY(!s.isLoading() && !s.isMounted() && !s.isMountBusy());
        QVERIFY(!s.currentServerID() && !s.server() && !s.client() && !s.errorMessage());
    }

    // Each property needs a notify signal named after it plus "Changed", as in "path" and
    // "pathChanged", because the test builds the signal's name that way. A property added for the
    // views belongs in this list.
    void propertiesViewsBindTo_data() {
        QTest::addColumn<QString>("property");
        QTest::addColumn<bool>("onQueue");  // a property of the transfer queue, not the model
        for (const char* name :
             {"servers", "currentServerID", "server", "drives", "selectedDrive", "nodes", "path",
              "isLoading", "status", "errorMessage", "isMounted", "isMountBusy", "trashNodes"}) {
            QTest::newRow(name) << QString::fromLatin1(name) << false;
        }
        QTest::newRow("transfers") << QStringLiteral("items") << true;
    }
    void propertiesViewsBindTo() {
        QFETCH(QString, property);
        QFETCH(bool, onQueue);
        Rig rig;
        const QByteArray name = property.toLatin1();
        // The cast gives both branches a common type. The store and its queue are unrelated
        // classes, and without it the conditional expression would not compile. The result refers
        // to the object itself, as a QObject cannot be copied.
        const QObject& owner =
            onQueue ? static_cast<const QObject&>(rig.store.transferQueue()) : rig.store;
        const QString problem =
            test::propertyProblem(owner, name.constData(), (name + "Changed").constData());
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
    }

    // setProperty returns true when the property exists and takes the value, even if nothing
    // changed, so both writes succeed while one signal is sent. isLoading staying false shows that
    // writing the path does not start a listing.
    void pathWrittenThroughItsPropertyPublishesOnce() {
        Rig rig;
        QSignalSpy path(&rig.store, &DriveStore::pathChanged);
        QVERIFY(rig.store.setProperty("path", QStringLiteral("/a")));
        QVERIFY(rig.store.setProperty("path", QStringLiteral("/a")));
        QCOMPARE(path.count(), 1);
        QCOMPARE(rig.store.property("path").toString(), QStringLiteral("/a"));
        QCOMPARE(rig.store.property("isLoading").toBool(), false);
    }

    void anUnknownDeviceIsNoLongerAvailable() {
        Rig rig;
        // The completion runs although the lookup failed. Callers can rely on it to end their own
        // waiting state.
        QVERIFY(rig.finish([&](auto then) { rig.store.selectServer("GONE", then); }));
        QVERIFY(!rig.store.server());
        QCOMPARE(rig.store.errorMessage().value_or(""),
                 QStringLiteral("This connection is no longer available."));
        // The failure comes from the saved devices, before any client exists, so the device is not
        // asked for its shares.
        QCOMPARE(rig.device->count("listDrives"), 0);
        QVERIFY(!rig.store.isLoading());
    }

    void connectListsSharesInOrder() {
        Rig rig;
        // Set before connecting, so that the mounted state checked at the end must come from the
        // domains as they were when the device was selected.
        rig.domains->setMounted("S1");
        // Case is ignored, so "Alpha" and "alpha" have equal keys and stay in the order the device
        // sent them, while "beta", sent first, goes last. Comparing bytes would also put "Alpha"
        // first, so it is the place of "beta" after both that matters together with the count
        // below.
        QVERIFY(rig.connect({drive("1", "beta"), drive("2", "Alpha"), drive("3", "alpha")}));
        QStringList order;
        for (const auto& d : rig.store.drives()) {
            order << QString::fromStdString(d.name);
        }
        QCOMPARE(order, (QStringList{"Alpha", "alpha", "beta"}));
        QCOMPARE(rig.store.status(), QStringLiteral("3 shares"));
        QCOMPARE(rig.store.server()->name, std::string("Home NAS"));
        QVERIFY(rig.store.isMounted());
        QVERIFY(!rig.store.isLoading());
    }

    // Zero takes the plural and only one takes the singular. The share list and the folder listing
    // follow the same rule with their own words.
    void statusTexts_data() {
        QTest::addColumn<int>("count");
        QTest::addColumn<QString>("shares");
        QTest::addColumn<QString>("items");
        QTest::newRow("none") << 0 << "0 shares"
                              << "0 items";
        QTest::newRow("one") << 1 << "1 share"
                             << "1 item";
        QTest::newRow("two") << 2 << "2 shares"
                             << "2 items";
    }
    // The fake is set up directly because connect would replace an empty list by the default
    // share. The share opened afterwards is Media, which need not be among those listed: openDrive
    // takes the share it is given.
    void statusTexts() {
        QFETCH(int, count);
        QFETCH(QString, shares);
        QFETCH(QString, items);
        Rig rig;
        std::vector<kit::Drive> drives;
        std::vector<kit::DriveNode> nodes;
        for (int i = 0; i < count; ++i) {
            drives.push_back(drive("d" + std::to_string(i), "s" + std::to_string(i)));
            nodes.push_back(node("n" + std::to_string(i)));
        }
        rig.device->setShares(drives);
        QVERIFY(rig.finish([&](auto then) { rig.store.selectServer("S1", then); }));
        QCOMPARE(rig.store.status(), shares);
        QVERIFY(rig.openShareAt("/", nodes));
        QCOMPARE(rig.store.status(), items);
    }

    // In the last row the first listed name lies outside the Basic Multilingual Plane, so in
    // UTF-16 it starts with a surrogate, which is lower than the other name's single unit.
    // Comparing UTF-16 units would leave it first. By scalar value it is the higher one and goes
    // last.
    void listingOrder_data() {
        QTest::addColumn<QStringList>("listed");  // a trailing "/" marks a folder
        QTest::addColumn<QStringList>("shown");
        QTest::newRow("folders first, each by name")
            << QStringList{"b.txt", "A.txt", "z/", "Y/"} << QStringList{"Y", "z", "A.txt", "b.txt"};
        QTest::newRow("equal keys keep the device's order")
            << QStringList{"b", "B", "a"} << QStringList{"a", "b", "B"};
        QTest::newRow("by scalar, not UTF-16 unit")
            << QStringList{QString::fromUtf8("\xF0\x9F\x98\x80"), QString::fromUtf8("\xEF\xBC\xA1")}
            << QStringList{QString::fromUtf8("\xEF\xBD\x81"),
                           QString::fromUtf8("\xF0\x9F\x98\x80")};
    }
    void listingOrder() {
        QFETCH(QStringList, listed);
        QFETCH(QStringList, shown);
        Rig rig;
        std::vector<kit::DriveNode> nodes;
        for (const QString& entry : listed) {
            // A trailing slash can mark a folder in the table because a real name cannot contain
            // one. It is removed before the node is made.
            const bool dir = entry.endsWith('/');
            nodes.push_back(node((dir ? entry.chopped(1) : entry).toStdString(), dir));
        }
        QVERIFY(rig.connect());
        QVERIFY(rig.openShareAt("/", nodes));
        QStringList got;
        for (const auto& n : rig.store.nodes()) {
            got << QString::fromStdString(n.name).toLower();
        }
        for (QString& s : shown) {
            s = s.toLower();
        }
        QCOMPARE(got, shown);
    }

    // "shares" cannot be confused with a folder, since every path in the table begins with a
    // slash.
    void navigation_data() {
        QTest::addColumn<QString>("from");
        QTest::addColumn<QString>("action");  // "open <name>", "open-file <name>", "up"
        QTest::addColumn<QString>("to");      // "shares" for the share list
        QTest::newRow("open at the root") << "/"
                                          << "open docs"
                                          << "/docs";
        QTest::newRow("open below") << "/a"
                                    << "open docs"
                                    << "/a/docs";
        QTest::newRow("open a file") << "/a"
                                     << "open-file f.txt"
                                     << "/a";
        QTest::newRow("up two levels") << "/a/b"
                                       << "up"
                                       << "/a";
        QTest::newRow("up to the root") << "/a"
                                        << "up"
                                        << "/";
        QTest::newRow("up from the root") << "/"
                                          << "up"
                                          << "shares";
    }
    void navigation() {
        QFETCH(QString, from);
        QFETCH(QString, action);
        QFETCH(QString, to);
        Rig rig;
        QVERIFY(rig.connect());
        // Everything after the first space is the name, so "open docs" gives "docs". For "up"
        // there is no second part and the name is empty and unused.
        const auto arg = action.section(' ', 1).toStdString();
        QVERIFY(rig.openShareAt(from.toStdString(), {node("docs", true), node("f.txt")}));
        rig.device->setListing("list:d1:" + to.toStdString(), {});
        // The longer word has to be tested first, because "open-file" also starts with "open".
        if (action.startsWith("open-file")) {
            rig.store.open(node(arg, false));
        } else if (action.startsWith("open")) {
            rig.store.open(node(arg, true));
        } else {
            rig.store.goUp();
        }
        if (to == "shares") {
            // Going up from the root closes the share. The status goes back to the count of shares
            // without a new request being needed for it.
            QVERIFY(!rig.store.selectedDrive());
            QCOMPARE(rig.store.path(), QStringLiteral("/"));
            QCOMPARE(rig.store.status(), QStringLiteral("1 share"));
        } else {
            // Checked without waiting, because the path changes as part of the call and the
            // listing follows later. Opening a file changes neither, so its row expects the path
            // it started from.
            QCOMPARE(rig.store.path(), to);
            QTRY_VERIFY(!rig.store.isLoading());
        }
    }

    // The first crumb bears the share's name and leads to "/". Empty components are dropped and
    // each path is rebuilt from the names before it, so "/a//b" gives "/a" and "/a/b" and no crumb
    // for the gap.
    void breadcrumbs_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QStringList>("crumbs");  // name=path
        QTest::newRow("root") << "/" << QStringList{"Media=/"};
        QTest::newRow("nested") << "/a/b" << QStringList{"Media=/", "a=/a", "b=/a/b"};
        QTest::newRow("doubled slash") << "/a//b" << QStringList{"Media=/", "a=/a", "b=/a/b"};
    }
    void breadcrumbs() {
        QFETCH(QString, path);
        QFETCH(QStringList, crumbs);
        Rig rig;
        QVERIFY(rig.connect());
        rig.device->setListing("list:d1:/", {});
        rig.store.openDrive(rig.share);
        // No reload here: the crumbs come from the open share and the path, so they are right
        // before any listing has arrived.
        rig.store.setPath(path);
        QStringList got;
        for (const auto& c : rig.store.breadcrumbs()) {
            got << c.name + "=" + c.path;
        }
        QCOMPARE(got, crumbs);
    }

    void listingsAnsweredOutOfOrder() {
        Rig rig;
        QVERIFY(rig.connect());
        rig.store.openDrive(rig.share);
        // The two requests run on workers of their own: tell them apart by waiting for the
        // first to arrive before the second is made.
        const auto first = rig.device->waitCall("list");
        QVERIFY(first);
        // The first request is still held, so two listings of the same folder are now under way.
        // The later request is the one that counts, whichever answer comes first.
        rig.store.reload();
        const auto calls = rig.device->waitCalls("list", 2);
        QCOMPARE(calls.size(), std::size_t(2));
        // The order of the returned calls is not relied on. The second request is the one that is
        // not the first.
        const auto second = calls[0] == first ? calls[1] : calls[0];
        second->nodes = {node("new.txt")};
        rig.device->answer(second);
        QTRY_COMPARE(names(rig.store.nodes()), QStringList{"new.txt"});
        // The loading state ends with the newest listing, although the older request has not been
        // answered yet.
        QVERIFY(!rig.store.isLoading());
        // Attached after the new rows are shown, so that it counts just what the late answer
        // causes.
        QSignalSpy nodes(&rig.store, &DriveStore::nodesChanged);
        first->nodes = {node("old.txt")};
        rig.device->answer(first);
        // Without this wait the count would be zero simply because the late result had not been
        // delivered yet. The same holds for the other tests that check that nothing happened.
        QVERIFY(test::workersSettled());
        QCOMPARE(nodes.count(), 0);
        QCOMPARE(names(rig.store.nodes()), QStringList{"new.txt"});
    }

    void leavingAListingEndsTheSpinner_data() {
        QTest::addColumn<bool>("byDisconnect");
        QTest::newRow("show shares") << false;
        QTest::newRow("disconnect") << true;
    }
    void leavingAListingEndsTheSpinner() {
        QFETCH(bool, byDisconnect);
        Rig rig;
        QVERIFY(rig.connect());
        // No listing is scripted for the root, so the request is held and the model stays in its
        // loading state until the test leaves it.
        rig.store.openDrive(rig.share);
        auto late = rig.device->waitCall("list");
        QVERIFY(late);
        QVERIFY(rig.store.isLoading());
        if (byDisconnect) {
            rig.store.disconnect();
        } else {
            rig.store.showShares();
        }
        // Leaving ends the loading state at once, without waiting for the device. The old request
        // is not stopped by this, so its answer must be recognised as outdated when it comes.
        QVERIFY(!rig.store.isLoading());
        QSignalSpy loading(&rig.store, &DriveStore::isLoadingChanged);
        QSignalSpy nodes(&rig.store, &DriveStore::nodesChanged);
        // The answer brings a row on purpose. If the model took it, a closed share would suddenly
        // show "late.txt".
        late->nodes = {node("late.txt")};
        rig.device->answer(late);
        QVERIFY(test::workersSettled());
        QCOMPARE(loading.count(), 0);
        QCOMPARE(nodes.count(), 0);
        QVERIFY(rig.store.nodes().empty());
        if (byDisconnect) {
            // After a disconnect the list of saved devices is read again in the background, so it
            // has to be waited for.
            QTRY_COMPARE(rig.store.servers().size(), std::size_t(1));
        }
    }

    void aDeviceSwitchedWhileItsSharesLoad() {
        Rig rig;
        auto other = std::make_shared<FakeDevice>();
        // S2 has a client of its own, so the two devices can be answered separately and in either
        // order.
        rig.saved->save(kit::ServerConnection{"S2", "Office", "https://127.0.0.1:2", "bo", false},
                        other);
        // Just the first device is mounted. The unmounted state checked after the switch therefore
        // belongs to the second device and is not left over from the first.
        rig.domains->setMounted("S1");
        // S1 has no shares scripted, so its request is held while S2, scripted below, completes.
        rig.store.selectServer("S1");
        auto first = rig.device->waitCall("listDrives");
        QVERIFY(first);
        other->setShares({drive("o1", "OfficeShare")});
        QVERIFY(rig.finish([&](auto then) { rig.store.selectServer("S2", then); }));
        QCOMPARE(rig.store.drives().size(), std::size_t(1));
        QVERIFY(!rig.store.isMounted());
        // Two shares against one for the other device, so taking the late answer would show in the
        // status as "2 shares" as well as in the names.
        first->drives = {drive("h1", "HomeShare"), drive("h2", "HomeToo")};
        rig.device->answer(first);
        QVERIFY(test::workersSettled());
        QCOMPARE(rig.store.drives().front().name, std::string("OfficeShare"));
        QCOMPARE(rig.store.status(), QStringLiteral("1 share"));
        QCOMPARE(rig.store.currentServerID().value_or(""), QStringLiteral("S2"));
        QVERIFY(!rig.store.isLoading());
    }

    // A device whose client cannot be made (its keyring entry could not be read): once it is
    // selected, or the open device is connected again, no client is left, so nothing is asked of
    // the device that was open before. Another device's selection drops the old client and
    // record at once, so the mount switch during the lookup neither mounts the old device nor
    // writes the new one's flag.
    void aDeviceThatCannotConnectLeavesNoClient_data() {
        QTest::addColumn<bool>("anotherDevice");
        QTest::newRow("another device selected") << true;
        QTest::newRow("the open device connected again") << false;
    }
    void aDeviceThatCannotConnectLeavesNoClient() {
        QFETCH(bool, anotherDevice);
        Rig rig;
        QVERIFY(rig.connect());
        QVERIFY(rig.openShareAt("/", {node("a.txt", false, 1), node("sub", true)}));
        // Folders come first, so "sub" is at index 0 and the file at index 1.
        const kit::DriveNode shown = rig.store.nodes()[1];
        // The log's length is kept here and compared at the end. An equal length proves that none
        // of the calls in between reached the device.
        const auto asked = rig.device->log().size();
        bool connected = false;
        if (anotherDevice) {
            // Saved without a client, which is what makes the lookup end in "no longer available".
            rig.saved->save(
                kit::ServerConnection{"S2", "Office", "https://127.0.0.1:2", "bo", false});
            rig.store.selectServer("S2", [&] { connected = true; });
            // Checked right after the call, before events are processed. The old client and record
            // are dropped as part of the selection and not when the lookup ends, or an action in
            // between would go to the old device.
            QVERIFY(!rig.store.client());
            QVERIFY(!rig.store.server());
            // The completion runs although there is no device to mount. Neither S1's domain nor a
            // flag may change.
            QVERIFY(rig.finish([&](auto then) { rig.store.setMount(true, then); }));
            QVERIFY(rig.saved->mountFlags().empty());
            QVERIFY(!rig.domains->isMounted("S1"));
        } else {
            // Replaces the client saved for S1 by none while the device is open. The client
            // already in use must be given up as well when the connection is made again.
            rig.saved->save(*rig.saved->server("S1"));
            rig.store.connect([&] { connected = true; });
        }
        QTRY_VERIFY(connected);
        QCOMPARE(rig.store.errorMessage().value_or(""),
                 QStringLiteral("This connection is no longer available."));
        QVERIFY(!rig.store.client());

        tarnwick::test::TempDir dir("switch");
        // The file really exists, so a missing client is the one thing that can stop the upload
        // below.
        std::ofstream(dir.path() / "up.txt") << "up";
        const QUrl folder = QUrl::fromLocalFile(QString::fromStdString(dir.path().string()));
        // Each operation that takes a completion must call it even when it sends nothing. An early
        // return without it would leave the caller waiting, and finish would report that as false.
        QVERIFY(rig.finish([&](auto then) { rig.store.reload(then); }));
        QVERIFY(rig.finish([&](auto then) { rig.store.loadDrives(then); }));
        QVERIFY(rig.finish([&](auto then) { rig.store.createFolder("x", then); }));
        QVERIFY(rig.finish([&](auto then) { rig.store.rename(shown, "y.txt", then); }));
        QVERIFY(rig.finish([&](auto then) { rig.store.remove(shown, then); }));
        QVERIFY(rig.finish([&](auto then) {
            rig.store.upload(
                {QUrl::fromLocalFile(QString::fromStdString((dir.path() / "up.txt").string()))},
                then);
        }));
        // These two forms are used without a completion, so the settle below is what gives a
        // wrongly started transfer time to show.
        rig.store.download(shown, folder);
        rig.store.download("d1", "/a.txt", "a.txt", folder);
        QVERIFY(rig.finish([&](auto then) { rig.store.loadTrash(then); }));
        QVERIFY(rig.finish([&](auto then) { rig.store.restore(shown, then); }));
        QVERIFY(rig.finish([&](auto then) { rig.store.deleteForever(shown, then); }));
        QVERIFY(rig.finish([&](auto then) { rig.store.emptyTrash(then); }));
        QVERIFY(test::workersSettled());
        QCOMPARE(rig.device->log().size(), asked);
        // No rows either: a download without a client is not listed as a failed transfer.
        QVERIFY(rig.store.transferQueue().items().empty());
    }

    void aStaleRowActsOnTheFolderItWasListedIn() {
        Rig rig;
        QVERIFY(rig.connect());
        QVERIFY(rig.openShareAt("/a", {node("x.txt"), node("sub", true)}));
        // Taken as the user would see it, after sorting: "sub" is at index 0. The listing's
        // folder, /a, is what the store has to remember for it.
        const kit::DriveNode shown = rig.store.nodes()[1];  // x.txt, listed in /a
        // The user opens /b; its listing has not arrived, /a's rows are still shown.
        rig.store.setPath("/b");
        // Nothing is scripted for /b yet, so this listing is held. The path is already /b while
        // the rows are still those of /a, which is the state under test.
        rig.store.reload();
        auto pending = rig.device->waitCall("list");
        QVERIFY(pending);
        QCOMPARE(names(rig.store.nodes()), (QStringList{"sub", "x.txt"}));
        // /b holds an unrelated x.txt; the reload after the delete lists it.
        kit::DriveNode other = node("x.txt", false, 99);
        // The size 99 tells this x.txt from the one in /a, which has size 0. The scripted listing
        // answers the reload made after the delete, while the earlier request for /b is still
        // held.
        rig.device->setListing("list:d1:/b", {other});
        QVERIFY(rig.finish([&](auto then) { rig.store.remove(shown, then); }));
        // The path sent is joined from the folder the row was listed in. Joined with the current
        // path it would have been /b/x.txt, an unrelated file.
        QCOMPARE(rig.device->count("remove Media /a/x.txt"), 1);
        QCOMPARE(rig.device->count("remove Media /b/x.txt"), 0);
        rig.device->answer(pending);
        QCOMPARE(rig.store.path(), QStringLiteral("/b"));
        // The rows are compared as whole nodes and not by name, since both folders have an x.txt.
        // It is the entry of 99 bytes that must be shown.
        QCOMPARE(rig.store.nodes(), std::vector<kit::DriveNode>{other});
        // Once /b is shown, the old row names nothing there: refused, nothing sent.
        QVERIFY(rig.finish([&](auto then) { rig.store.rename(shown, "y.txt", then); }));
        QCOMPARE(rig.device->count("move"), 0);
        QVERIFY(rig.store.errorMessage().value_or("").contains("no longer in the folder"));
        QVERIFY(!rig.store.dragItem(shown));
    }

    void aStaleRowOfAnotherShareActsOnThatShare() {
        Rig rig;
        const kit::Drive backup = drive("d2", "Backup");
        // Two shares, because a remembered folder is not enough here: "/a" means something else in
        // each share.
        QVERIFY(rig.connect({rig.share, backup}));
        QVERIFY(rig.openShareAt("/a", {node("x.txt"), node("sub", true)}));
        const kit::DriveNode file = rig.store.nodes()[1];
        const kit::DriveNode folder = rig.store.nodes()[0];
        // Another share opened; its listing has not arrived, so Media's /a rows are still shown.
        rig.device->clearListings();
        rig.store.openDrive(backup);
        std::shared_ptr<test::DeviceCall> pending;
        // The root listing of Media, asked for when that share was opened, may still be held too.
        // The wait therefore looks for the call whose arguments are the second share and its root,
        // and not just for the next listing.
        QVERIFY(QTest::qWaitFor([&] {
            for (const auto& call : rig.device->waitCalls("list", 1)) {
                if (call->args == std::vector<std::string>{"d2", "/"}) {
                    pending = call;
                }
            }
            return pending != nullptr;
        }));

        const auto drag = rig.store.dragItem(file);
        QVERIFY(drag);
        // The payload names the share the row came from, although another one is already selected.
        // A drop made later would otherwise fetch a file of the same path from the wrong share.
        QCOMPARE(drag->driveID, std::string("d1"));
        QCOMPARE(drag->remotePath, std::string("/a/x.txt"));
        // Scripted now so that the reload after the delete is answered. The first listing of
        // Backup stays held until the end.
        rig.device->setListing("list:d2:/", {});
        QVERIFY(rig.finish([&](auto then) { rig.store.remove(file, then); }));
        QCOMPARE(rig.device->count("remove Media /a/x.txt"), 1);
        QCOMPARE(rig.device->count("remove Backup"), 0);
        // A folder of Media's listing is no folder of Backup: not entered.
        const int lists = rig.device->count("list");
        rig.store.open(folder);
        // A change can still be sent to the row's own share, but entering its folder would join a
        // name from Media to Backup's path. So the path stays and no listing is asked for.
        QCOMPARE(rig.store.path(), QStringLiteral("/"));
        QVERIFY(rig.store.errorMessage().value_or("").contains("no longer in the folder"));
        QCOMPARE(rig.device->count("list"), lists);
        rig.device->answer(pending);
    }

    void breadcrumbTapListsThatFolder() {
        Rig rig;
        QVERIFY(rig.connect());
        QVERIFY(rig.openShareAt("/a/b", {node("deep.txt")}));
        // Kept as a copy, because the model's own crumbs get shorter with the first step up: at /a
        // there are two.
        const auto crumbs = rig.store.breadcrumbs();
        QCOMPARE(crumbs.size(), std::size_t(3));
        rig.device->setListing("list:d1:/a", {node("b", true)});
        // Unlike setPath, this also asks for the listing. No reload follows it here.
        rig.store.openBreadcrumb(crumbs[1]);
        QCOMPARE(rig.store.path(), QStringLiteral("/a"));
        QTRY_COMPARE(names(rig.store.nodes()), QStringList{"b"});
        QVERIFY(!rig.store.isLoading());
        rig.device->setListing("list:d1:/", {node("a", true)});
        // A crumb taken at /a/b still works after the move to /a, since it holds a full path and
        // not a position relative to the open folder.
        rig.store.openBreadcrumb(crumbs[0]);
        QCOMPARE(rig.store.path(), QStringLiteral("/"));
        QTRY_COMPARE(names(rig.store.nodes()), QStringList{"a"});
    }

    void connectWithoutADeviceAsksForNothing() {
        Rig rig;
        // No device was selected, so there is no id to look up. The message is the same as for a
        // device that has been removed.
        QVERIFY(rig.finish([&](auto then) { rig.store.connect(then); }));
        QCOMPARE(rig.store.errorMessage().value_or(""),
                 QStringLiteral("This connection is no longer available."));
        QVERIFY(!rig.store.client());
        // Neither a share listing nor a reload without a client asks anything.
        QVERIFY(rig.finish([&](auto then) { rig.store.loadDrives(then); }));
        QVERIFY(rig.finish([&](auto then) { rig.store.reload(then); }));
        // The completions alone would not show that nothing was sent. The empty log does, and
        // isLoading must not stay on when there was nothing to wait for.
        QVERIFY(rig.device->log().empty());
        QVERIFY(!rig.store.isLoading());
    }

    // Each name would mean something else once joined to a folder: "../Other/x" in /a would leave
    // /a, and text after a NUL is lost in a C string.
    void namesThatAreNotOneComponent_data() {
        QTest::addColumn<QString>("name");
        QTest::newRow("dot") << ".";
        QTest::newRow("dot dot") << "..";
        QTest::newRow("slash") << "a/b";
        QTest::newRow("escape") << "../Other/x";
        // The length is given because the text contains a NUL. Without it the string would end
        // after "a" and be a valid name.
        QTest::newRow("NUL") << QString::fromUtf16(u"a\0b", 3);
    }
    void namesThatAreNotOneComponent() {
        QFETCH(QString, name);
        Rig rig;
        QVERIFY(rig.connect());
        // The bad name is listed beside f.txt, so the refusals below come from the name and not
        // from a row that is missing from the folder.
        QVERIFY(rig.openShareAt("/", {node("f.txt"), node(name.toStdString())}));
        const auto before = rig.device->log().size();
        // An invalid name is reported to the user, unlike an empty or unchanged one, which is
        // passed over in silence.
        QVERIFY(rig.finish([&](auto then) { rig.store.createFolder(name, then); }));
        QVERIFY(rig.store.errorMessage().value_or("").startsWith("Invalid name"));
        QVERIFY(rig.finish([&](auto then) { rig.store.rename(node("f.txt"), name, then); }));
        // A device-listed name of that kind is refused too.
        kit::DriveNode bad = node(name.toStdString());
        QVERIFY(rig.finish([&](auto then) { rig.store.remove(bad, then); }));
        QVERIFY(rig.finish([&](auto then) { rig.store.restore(bad, then); }));
        QVERIFY(rig.finish([&](auto then) { rig.store.deleteForever(bad, then); }));
        // The name is also checked inside a full remote path and as the local file name. Either
        // would let a download be written outside the folder chosen.
        rig.store.download("d1", "/" + name, name, QUrl::fromLocalFile("/tmp"));
        QVERIFY(!rig.store.dragItem(bad));
        // One comparison covers all the calls above: the log has not grown, so none of them
        // reached the device.
        QCOMPARE(rig.device->log().size(), before);
        QVERIFY(rig.store.transferQueue().items().empty());
    }

    void silentPreconditions() {
        Rig rig;
        QVERIFY(rig.connect());
        // No open share: nothing is sent, nothing said.
        QVERIFY(rig.finish([&](auto then) { rig.store.createFolder("x", then); }));
        // From here on a share is open, so the silence below comes from the names: an empty one,
        // or a rename to the name the row already has.
        QVERIFY(rig.openShareAt("/", {node("b")}));
        QVERIFY(rig.finish([&](auto then) { rig.store.createFolder("", then); }));
        QVERIFY(rig.finish([&](auto then) { rig.store.rename(node("b"), "b", then); }));
        QVERIFY(rig.finish([&](auto then) { rig.store.rename(node("b"), "", then); }));
        // Neither count can be negative, so a sum of zero means that both are zero.
        QCOMPARE(rig.device->count("mkdir") + rig.device->count("move"), 0);
        QVERIFY(!rig.store.errorMessage());
    }

    // A rename to a canonically equivalent name sends nothing; a stray byte in a listed name is
    // not the replacement character it is shown as, so renaming to the shown text is sent.
    void renameComparesNamesCanonically_data() {
        QTest::addColumn<QByteArray>("listed");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<int>("moves");
        // Both spell the same text, one with a precomposed letter and one with a combining accent.
        // They are equal after normalization, so there is nothing to rename and no move is sent.
        QTest::newRow("NFD for NFC")
            << QByteArray("caf\xC3\xA9") << QString::fromUtf8("cafe\xCC\x81") << 0;
        // Decoding the listed name turns its stray byte into the very character that was typed, so
        // comparing the two as decoded text would call them equal and drop the rename. The file
        // could then not be given a valid name. One move is expected.
        QTest::newRow("stray byte")
            << QByteArray("a\xFF") << QString::fromUtf8("a\xEF\xBF\xBD") << 1;
    }
    void renameComparesNamesCanonically() {
        QFETCH(QByteArray, listed);
        QFETCH(QString, typed);
        QFETCH(int, moves);
        Rig rig;
        QVERIFY(rig.connect());
        // toStdString keeps the bytes as they are, including the invalid one. Going through a
        // QString here would remove the difference under test.
        const kit::DriveNode shown = node(listed.toStdString());
        QVERIFY(rig.openShareAt("/", {shown}));
        QVERIFY(rig.finish([&](auto then) { rig.store.rename(shown, typed, then); }));
        QCOMPARE(rig.device->count("move"), moves);
    }

    // The second column is the start of the line expected in the device's log. Changes are logged
    // by the share's name and full paths, and a rename appears as a move within one folder.
    void folderOperationsReloadAndSignal_data() {
        QTest::addColumn<QString>("op");
        QTest::addColumn<QString>("call");
        QTest::newRow("create at /a") << "create x"
                                      << "mkdir Media /a/x";
        QTest::newRow("rename in /a") << "rename b c"
                                      << "move Media /a/b /a/c";
        QTest::newRow("delete a folder") << "delete b"
                                         << "remove Media /a/b";
    }
    void folderOperationsReloadAndSignal() {
        QFETCH(QString, op);
        QFETCH(QString, call);
        Rig rig;
        QVERIFY(rig.connect());
        QVERIFY(rig.openShareAt("/a", {node("b", true)}));
        // Only listings of /a count: the share's first listing, left behind by the move to /a,
        // may reach the device at any time.
        const int lists = rig.device->count("list " + rig.share.id + " /a");
        // For "rename b c" the words are the operation, the listed name and the new one. A create
        // or delete has just one name after the operation.
        const QStringList words = op.split(' ');
        QVERIFY(rig.finish([&](auto then) {
            if (words[0] == "create") {
                rig.store.createFolder(words[1], then);
            } else if (words[0] == "rename") {
                rig.store.rename(node("b", true), words[2], then);
            } else {
                rig.store.remove(node("b", true), then);
            }
        }));
        QCOMPARE(rig.device->count(call.toStdString()), 1);
        // Exactly one more listing of the open folder: none would leave old rows on screen, and
        // more would be wasted requests.
        QCOMPARE(rig.device->count("list " + rig.share.id + " /a"), lists + 1);
        const std::vector<test::FakeFinderDomains::Signal> expected{
            {"S1", std::string("d1"), std::string("/a")}};
        // The signal names the folder whose contents changed, so deleting /a/b is reported as /a.
        QCOMPARE(rig.domains->signalsSent(), expected);
    }

    void aFailedOperationLeavesTheListing() {
        Rig rig;
        QVERIFY(rig.connect());
        QVERIFY(rig.openShareAt("/", {node("b")}));
        // The failure stays in force for every later mkdir until it is changed. The path and body
        // given here come back in the message below.
        rig.device->setFailing(
            "mkdir", errorOf(kit::UnifiDriveError::http(409, "/proxy/drive/api/v1/x", "exists")));
        QSignalSpy nodes(&rig.store, &DriveStore::nodesChanged);
        QVERIFY(rig.finish([&](auto then) { rig.store.createFolder("x", then); }));
        QCOMPARE(
            rig.store.errorMessage().value_or(""),
            QStringLiteral("http(status: 409, path: \"/proxy/drive/api/v1/x\", body: \"exists\")"));
        // Nothing changed on the device, so there is neither a reload nor a signal. The rows shown
        // stay as they were.
        QCOMPARE(nodes.count(), 0);
        QVERIFY(rig.domains->signalsSent().empty());
    }

    void aFailedListing() {
        Rig rig;
        QVERIFY(rig.connect());
        rig.device->setFailing("list", errorOf(kit::UnifiDriveError::http(404, "/p", "gone")));
        rig.store.openDrive(rig.share);
        // The message is the one thing waited for. The checks below follow at once, so the rows,
        // the status and the loading state must have been settled in the same step as the message.
        QTRY_VERIFY(rig.store.errorMessage().has_value());
        QCOMPARE(*rig.store.errorMessage(),
                 QStringLiteral("http(status: 404, path: \"/p\", body: \"gone\")"));
        QVERIFY(rig.store.nodes().empty());
        // An empty status and not "0 items": a folder that could not be read is not an empty
        // folder.
        QCOMPARE(rig.store.status(), QString());
        QVERIFY(!rig.store.isLoading());
    }

    void errorText_data() {
        QTest::addColumn<int>("which");
        QTest::addColumn<QString>("text");
        // The body contains quotes, which appear escaped in the text, so the end of the body stays
        // recognisable. The path and body are quoted while the status is not.
        QTest::newRow("http") << 0 << "http(status: 500, path: \"/a\", body: \"say \\\"no\\\"\")";
        QTest::newRow("loginFailed") << 1 << "loginFailed(status: 401, body: \"\")";
        QTest::newRow("badResponse") << 2 << "badResponse(\"keychain: locked\")";
        QTest::newRow("uploadRejected") << 3 << "uploadRejected(\"size mismatch\")";
        QTest::newRow("driveNotFound") << 4 << "driveNotFound(\"Media\")";
        // This error carries no value, so it is shown without brackets. Any exception of another
        // type is shown by its own text, as in the next row.
        QTest::newRow("missingCSRF") << 5 << "missingCSRF";
        QTest::newRow("another error") << 6 << "connection refused";
    }
    void errorText() {
        QFETCH(int, which);
        QFETCH(QString, text);
        // The column "which" is an index into this array, so its order has to match the rows of
        // the table. A new kind needs an entry in both.
        const std::exception_ptr errors[] = {
            errorOf(kit::UnifiDriveError::http(500, "/a", "say \"no\"")),
            errorOf(kit::UnifiDriveError::loginFailed(401, "")),
            errorOf(kit::UnifiDriveError::badResponse("keychain: locked")),
            errorOf(kit::UnifiDriveError::uploadRejected("size mismatch")),
            errorOf(kit::UnifiDriveError::driveNotFound("Media")),
            errorOf(kit::UnifiDriveError::missingCSRF()),
            errorOf(std::runtime_error("connection refused")),
        };
        QCOMPARE(DriveStore::errorText(errors[which]), text);
    }

    void publishRules() {
        Rig rig;
        QSignalSpy path(&rig.store, &DriveStore::pathChanged);
        rig.store.setPath("/x");
        rig.store.setPath("/x");
        // The path starts as "/", so the first write is a change and the second is not.
        QCOMPARE(path.count(), 1);
        // Canonically equivalent texts are the same text.
        rig.store.setPath(QString::fromUtf8("/caf\xC3\xA9"));
        rig.store.setPath(QString::fromUtf8("/cafe\xCC\x81"));
        // Two signals in all: one for "/x" and one for the first spelling of the new path. The
        // second spelling has other bytes but counts as the same text, so views are not told
        // again.
        QCOMPARE(path.count(), 2);
        QSignalSpy servers(&rig.store, &DriveStore::serversChanged);
        rig.store.setServers({*rig.saved->server("S1")});
        rig.store.setServers({*rig.saved->server("S1")});
        QCOMPARE(servers.count(), 1);
        QSignalSpy drives(&rig.store, &DriveStore::drivesChanged);
        QSignalSpy status(&rig.store, &DriveStore::statusChanged);
        // With no device there are no shares, and the status goes from an empty text to "0 shares"
        // on the first call. The second call finds it unchanged.
        rig.store.showShares();
        rig.store.showShares();
        QCOMPARE(status.count(), 1);  // "0 shares", once
        QVERIFY(rig.connect());
        QVERIFY(drives.count() >= 1);
    }

    void sameListingTwicePublishesNodesTwiceAndTextsOnce() {
        Rig rig;
        QVERIFY(rig.connect());
        QVERIFY(rig.openShareAt("/", {node("a"), node("b")}));
        QSignalSpy nodes(&rig.store, &DriveStore::nodesChanged);
        QSignalSpy status(&rig.store, &DriveStore::statusChanged);
        QSignalSpy loading(&rig.store, &DriveStore::isLoadingChanged);
        QVERIFY(rig.finish([&](auto then) { rig.store.reload(then); }));
        QVERIFY(rig.finish([&](auto then) { rig.store.reload(then); }));
        // A listing publishes its rows even when they are the same as before, whereas the status
        // and the other plain values are compared first and sent only on a change. Code that waits
        // for a reload can therefore rely on nodesChanged.
        QCOMPARE(nodes.count(), 2);
        QCOMPARE(status.count(), 0);
        QCOMPARE(loading.count(), 4);  // on and off, per listing
        QSignalSpy error(&rig.store, &DriveStore::errorMessageChanged);
        rig.device->setFailing("mkdir", errorOf(kit::UnifiDriveError::http(409, "/x", "")));
        QVERIFY(rig.finish([&](auto then) { rig.store.createFolder("x", then); }));
        QVERIFY(rig.finish([&](auto then) { rig.store.createFolder("x", then); }));
        // One signal for two equal failures: the message is not cleared when the second attempt
        // starts. Clearing it would give three signals, for set, cleared and set again.
        QCOMPARE(error.count(), 1);
    }

    void mountSwitch() {
        Rig rig;
        // No device: nothing happens.
        QVERIFY(rig.finish([&](auto then) { rig.store.setMount(true, then); }));
        QVERIFY(!rig.store.isMountBusy());
        QVERIFY(rig.saved->mountFlags().empty());

        QVERIFY(rig.connect());
        QSignalSpy busy(&rig.store, &DriveStore::isMountBusyChanged);
        QVERIFY(rig.finish([&](auto then) { rig.store.setMount(true, then); }));
        QVERIFY(rig.store.isMounted());
        // On and off again. The busy state has to end before the completion runs, since the count
        // is taken right after it.
        QCOMPARE(busy.count(), 2);
        // The flag is saved under the device's id and only once the mount has worked, as the
        // failures below show.
        QVERIFY(rig.saved->mountFlags().at("S1"));

        QVERIFY(rig.finish([&](auto then) { rig.store.setMount(false, then); }));
        QVERIFY(!rig.store.isMounted());
        QVERIFY(!rig.saved->mountFlags().at("S1"));

        // The domain, code and text given here appear in the message in that order, after the
        // direction of the switch. The hint about FUSE follows whatever the error was.
        rig.domains->setFailure(app::DomainError("org.freedesktop.DBus.Error", -5, "no daemon"));
        QVERIFY(rig.finish([&](auto then) { rig.store.setMount(true, then); }));
        QCOMPARE(rig.store.errorMessage().value_or(""),
                 QStringLiteral("Mount on failed [org.freedesktop.DBus.Error -5]: no daemon "
                                "(Mounting needs FUSE: install fuse3.)"));
        // The flag still holds the false of the successful unmount before. Saving it ahead of the
        // attempt would leave true here for a device that is not mounted.
        QVERIFY(!rig.saved->mountFlags().at("S1"));
        QVERIFY(!rig.store.isMounted());
        QVERIFY(!rig.store.isMountBusy());

        // A failed unmount: the default keeps its value, the switch shows the domain still there.
        rig.domains->setFailure(std::nullopt);
        // Mounted again first, because an unmount can fail in a meaningful way only from the
        // mounted state.
        QVERIFY(rig.finish([&](auto then) { rig.store.setMount(true, then); }));
        rig.domains->setFailure(app::DomainError("org.freedesktop.DBus.Error", 2, "busy"));
        QVERIFY(rig.finish([&](auto then) { rig.store.setMount(false, then); }));
        QCOMPARE(rig.store.errorMessage().value_or(""),
                 QStringLiteral("Mount off failed [org.freedesktop.DBus.Error 2]: busy "
                                "(Mounting needs FUSE: install fuse3.)"));
        // The device is still mounted after the failed unmount, so both the saved flag and the
        // switch stay on. They would disagree with the system if either simply followed what the
        // user asked for.
        QVERIFY(rig.saved->mountFlags().at("S1"));
        QVERIFY(rig.store.isMounted());
        QVERIFY(!rig.store.isMountBusy());
    }

    void withoutAMountServiceTheSwitchSaysSo() {
        Rig rig;
        auto none = std::make_shared<app::UnavailableFinderDomains>();
        // A second store over the same saved devices, with a service that refuses instead of the
        // fake. The Rig's own store is not used here, only its event loop helper.
        DriveStore store(rig.saved, none);
        rig.device->setShares({rig.share});
        QVERIFY(rig.finish([&](auto then) { store.selectServer("S1", then); }));
        QVERIFY(!store.isMounted());
        QVERIFY(none->mountedServerIDs().empty());
        QVERIFY(rig.finish([&](auto then) { store.setMount(true, then); }));
        // The code is filled in from ENOSYS because its number belongs to the platform. The rest
        // has the same form as the failures of a working service.
        QCOMPARE(store.errorMessage().value_or(""),
                 QStringLiteral("Mount on failed [com.korvel.Tarnwick.fileprovider %1]: The mount "
                                "service is not available. (Mounting needs FUSE: install fuse3.)")
                     .arg(ENOSYS));
        QVERIFY(!store.isMounted() && !store.isMountBusy());
        // No flag at all was written, not even false, since no mount ever succeeded.
        QVERIFY(rig.saved->mountFlags().empty());
    }

    void finderSignal() {
        Rig rig;
        rig.store.signalFinder();
        // Without a device there is nobody to signal for, and the call does nothing.
        QVERIFY(rig.domains->signalsSent().empty());
        QVERIFY(rig.connect());
        rig.store.signalFinder();
        // With a device but no open share, the signal has no share id and names the root. This is
        // how a change to the device as a whole is reported.
        const std::vector<test::FakeFinderDomains::Signal> expected{
            {"S1", std::nullopt, std::string("/")}};
        QCOMPARE(rig.domains->signalsSent(), expected);
    }

    void speedSampling() {
        Rig rig;
        auto now = app::TransferQueue::Clock::now();
        // The queue reads the time from this variable, so the speed depends on the steps below and
        // not on how fast the test runs.
        rig.store.transferQueue().setClock([&] { return now; });
        QVERIFY(rig.connect());
        QVERIFY(rig.openShareAt("/", {node("f.bin", false, 10)}));
        // The download is held so that no progress or end of its own disturbs the values fed in by
        // hand.
        rig.device->setAnswerAtOnce("download", false);
        tarnwick::test::TempDir dir("dl");
        rig.store.download(rig.store.nodes().front(),
                           QUrl::fromLocalFile(QString::fromStdString(dir.path().string())));
        const QUuid id = rig.store.transferQueue().items().front().id;
        now += std::chrono::milliseconds(300);
        rig.store.transferQueue().updateProgress(id, 1000, 8'000'000);
        QCOMPARE(rig.store.transferQueue().items().front().transferred, 1000);
        // After 300 ms the byte count is taken over but no speed is worked out yet, as so short a
        // span would give a jumpy figure.
        QCOMPARE(rig.store.transferQueue().items().front().bytesPerSec, 0.0);
        now += std::chrono::milliseconds(500);
        rig.store.transferQueue().updateProgress(id, 4'000'000, 8'000'000);
        // By now 800 ms have passed since the start, and 4,000,000 bytes / 0.8 s = 5,000,000 bytes
        // per second. The report at 300 ms did not start a new span: measured from there, the
        // result would be 3,999,000 / 0.5 = 7,998,000.
        QCOMPARE(rig.store.transferQueue().items().front().bytesPerSec, 5'000'000.0);
        QCOMPARE(rig.store.transferQueue().items().front().speedText(), QStringLiteral("5 MB/s"));
        rig.store.transferQueue().cancelTransfer(id);
        // A copy, to be compared field by field with the row after the late reports below.
        const TransferItem row = rig.store.transferQueue().items().front();
        QVERIFY(row.cancelled && row.done);
        QCOMPARE(row.error.value_or(""), QStringLiteral("Cancelled"));
        QCOMPARE(row.speedText(), QString());
        // The task is dropped with the cancel and not when the worker ends, so a row that has
        // ended no longer has a task that could be cancelled.
        QVERIFY(!rig.store.transferQueue().transferTasks().contains(id));
        // Reports and outcomes after the cancel change nothing.
        rig.store.transferQueue().updateProgress(id, 8'000'000, 8'000'000);
        rig.store.transferQueue().finishTransfer(id);
        // The worker of a cancelled transfer may still report progress, success or failure. Each
        // of these has to check whether the row has already ended, or "Cancelled" would be
        // overwritten by "late".
        rig.store.transferQueue().markFailed(id, errorOf(std::runtime_error("late")));
        QCOMPARE(rig.store.transferQueue().items().front(), row);
    }

    // A speed of one or less gives no text, so an idle row does not show "0 bytes/s". Above that,
    // a fraction of a byte is dropped and units are decimal: 2,500,000.9 gives 2.5 MB/s.
    void speedText_data() {
        QTest::addColumn<double>("speed");
        QTest::addColumn<QString>("text");
        QTest::newRow("zero") << 0.0 << "";
        QTest::newRow("under one") << 0.7 << "";
        QTest::newRow("exactly one") << 1.0 << "";
        QTest::newRow("fraction dropped") << 2'500'000.9 << "2.5 MB/s";
        QTest::newRow("bytes") << 512.0 << "512 bytes/s";
    }
    void speedText() {
        QFETCH(double, speed);
        QFETCH(QString, text);
        TransferItem row;
        row.bytesPerSec = speed;
        QCOMPARE(row.speedText(), text);
    }

    // Downloads run a few at once on workers of their own, the rest waiting in the list: with
    // 300 started, a listing still finds a worker, and a waiting row cancelled never starts.
    void manyDownloadsWaitTheirTurnAndListingsGoOn() {
        Rig rig;
        QVERIFY(rig.openWithHeldDownloads());
        tarnwick::test::TempDir dir("dl-many");
        const QUrl folder = QUrl::fromLocalFile(QString::fromStdString(dir.path().string()));
        // Far more than run at once, so most of them must wait. If every download took a worker of
        // the shared pool, the listing below would have none left.
        constexpr int started = 300;
        for (int i = 0; i < started; ++i) {
            const QString name = QStringLiteral("f%1").arg(i);
            rig.store.download("d1", "/" + name, name, folder);
        }
        // Waits until that many have arrived. Since none of them is answered, their places stay
        // taken for the rest of this part.
        QCOMPARE(rig.device->waitCalls("download", app::transfersAtOnce).size(),
                 std::size_t(app::transfersAtOnce));
        // A listing and a folder operation meanwhile.
        rig.device->setListing("list:d1:/", {node("a.txt", false, 6), node("b.txt", false, 1)});
        // This completes while all download places are blocked, which shows that listings do not
        // queue behind transfers.
        QVERIFY(rig.finish([&](auto then) { rig.store.reload(then); }));
        QCOMPARE(rig.store.nodes().size(), std::size_t(2));
        QVERIFY(rig.finish([&](auto then) { rig.store.createFolder("New", then); }));
        QCOMPARE(rig.device->count("mkdir"), 1);
        QCOMPARE(rig.device->count("download"), app::transfersAtOnce);

        // A reference to the live list: the counts and the row checks below follow the queue
        // without being fetched again.
        const auto& rows = rig.store.transferQueue().items();
        const auto waitingRows = [&] {
            return std::count_if(rows.begin(), rows.end(),
                                 [](const TransferItem& t) { return t.waiting; });
        };
        // All rows exist from the start, and those beyond the limit are marked as waiting. A
        // worker clears the mark when its download begins, so this number is reached after a short
        // while.
        QTRY_COMPARE(waitingRows(), started - app::transfersAtOnce);

        // A waiting row cancelled ends at once and never reaches the device.
        const QUuid queued = rows[10].id;
        // Confirms that index 10 is beyond the downloads already running. With a higher limit this
        // row would have started, and the cancel would test something else.
        QVERIFY(rows[10].waiting);
        rig.store.transferQueue().cancelTransfer(queued);
        QVERIFY(rows[10].cancelled && rows[10].done && !rows[10].waiting);
        // This must come before answerAll. The downloads that start as places become free would
        // otherwise be held again, and the queue would stop after the first group.
        rig.device->setAnswerAtOnce("download", true);
        rig.device->answerAll();
        QTRY_VERIFY_WITH_TIMEOUT(
            std::all_of(rows.begin(), rows.end(), [](const TransferItem& t) { return t.done; }),
            30000);
        QVERIFY(test::workersSettled());
        // 299 of the 300 reached the device. The missing one is the row cancelled while it waited.
        QCOMPARE(rig.device->count("download"), started - 1);
        for (const auto& line : rig.device->log()) {
            // The space after the name is part of the text searched for. Without it the lines of
            // f100 to f109 would match as well.
            QVERIFY2(line.rfind("download d1 /f10 ", 0) != 0, line.c_str());
        }
        // The one error is the text "Cancelled" in the cancelled row. The other 299 ended without
        // one.
        QCOMPARE(std::count_if(rows.begin(), rows.end(),
                               [](const TransferItem& t) { return t.error.has_value(); }),
                 1);
    }

    void clearFinishedKeepsRunningRowsInOrder() {
        Rig rig;
        QVERIFY(rig.connect());
        QVERIFY(rig.openShareAt("/", {}));
        // Held, so that the rows end just by the calls below and A and E are sure to be running
        // still.
        rig.device->setAnswerAtOnce("download", false);
        tarnwick::test::TempDir dir("dl");
        const QUrl folder = QUrl::fromLocalFile(QString::fromStdString(dir.path().string()));
        for (const char* name : {"A", "B", "C", "D", "E"}) {
            rig.store.download("d1", QString("/") + name, name, folder);
        }
        std::vector<QUuid> ids;
        for (const auto& t : rig.store.transferQueue().items()) {
            ids.push_back(t.id);
        }
        // The three ways a row can end: B succeeds, C fails and D is cancelled. Clearing removes
        // all three kinds and leaves A and E in their old order.
        rig.store.transferQueue().finishTransfer(ids[1]);
        rig.store.transferQueue().markFailed(ids[2], errorOf(std::runtime_error("no")));
        rig.store.transferQueue().cancelTransfer(ids[3]);
        rig.store.transferQueue().clearFinished();
        QStringList left;
        for (const auto& t : rig.store.transferQueue().items()) {
            left << t.name;
        }
        QCOMPARE(left, (QStringList{"A", "E"}));
        // The rows left over are cancelled so that their transfers are ended before the temporary
        // folder goes.
        for (const QUuid& id : {ids[0], ids[4]}) {
            rig.store.transferQueue().cancelTransfer(id);
        }
    }

    void aDropFromAnotherDeviceIsRefused() {
        Rig rig;
        QVERIFY(rig.connect());
        QVERIFY(rig.openShareAt("/x/y", {node("a.txt")}));
        // The payload holds the share's id, the full remote path and the id of the device. The
        // last is what a drop is checked against.
        const auto drag = rig.store.dragItem(rig.store.nodes().front());
        QVERIFY(drag);
        QCOMPARE(drag->remotePath, std::string("/x/y/a.txt"));
        QCOMPARE(drag->serverID.value_or(""), std::string("S1"));
        // A folder gives no payload: what is dragged out is a single file.
        QVERIFY(!rig.store.dragItem(node("sub", true)));
        rig.device->setDownloadBytes("bytes");
        tarnwick::test::TempDir dir("drop");
        const QUrl folder = QUrl::fromLocalFile(QString::fromStdString(dir.path().string()));
        app::RemoteFileDrag foreign = *drag;
        foreign.serverID = "S2";
        app::RemoteFileDrag anonymous = *drag;
        anonymous.serverID.reset();
        // One foreign file refuses the whole drop, the file of this device included. The check
        // covers the full list before the first transfer starts, so no part of a refused drop is
        // carried out.
        QVERIFY(!rig.store.dropRemoteFiles({*drag, foreign}, folder));
        // A payload that does not say where it comes from is refused as well. Its share id and
        // path could mean another file on this device.
        QVERIFY(!rig.store.dropRemoteFiles({anonymous}, folder));
        QVERIFY(rig.store.transferQueue().items().empty());
        int completions = 0;
        // The completion runs once per file and not once per drop, hence two calls. The same file
        // twice is allowed and gives two rows.
        QVERIFY(rig.store.dropRemoteFiles({*drag, *drag}, folder, [&] { ++completions; }));
        QCOMPARE(rig.store.transferQueue().items().size(), std::size_t(2));
        QTRY_COMPARE(completions, 2);
    }

    void noShareNoPayloadNoRow() {
        Rig rig;
        QVERIFY(rig.connect());
        // The node is a plain file, so the missing share is what prevents the payload and the
        // download.
        QVERIFY(!rig.store.dragItem(node("a.txt")));
        rig.store.download(node("a.txt"), QUrl::fromLocalFile("/tmp"));
        QVERIFY(rig.openShareAt("/", {node("dir", true)}));
        // Now a share is open but the row is a folder. It is passed over without a row or an
        // error.
        rig.store.download(rig.store.nodes().front(), QUrl::fromLocalFile("/tmp"));
        QVERIFY(rig.store.transferQueue().items().empty());
        QCOMPARE(rig.device->count("download"), 0);
    }

    void recycleBin() {
        Rig rig;
        QVERIFY(rig.connect());
        // No open share: emptied, no request.
        QVERIFY(rig.finish([&](auto then) { rig.store.loadTrash(then); }));
        QCOMPARE(rig.device->count("trashList"), 0);
        // A folder below the root, to show that the paths sent for the recycle bin do not depend
        // on the folder that is open.
        QVERIFY(rig.openShareAt("/deep", {}));
        rig.device->setListing("trashList:d1",
                               {node("b.txt"), node("Z", true), node("A.txt"), node("report.pdf")});
        QVERIFY(rig.finish([&](auto then) { rig.store.loadTrash(then); }));
        QCOMPARE(names(rig.store.trashNodes()), (QStringList{"Z", "A.txt", "b.txt", "report.pdf"}));

        const int lists = rig.device->count("list");
        QVERIFY(rig.finish([&](auto then) { rig.store.restore(node("report.pdf"), then); }));
        // Rows in the bin are addressed from the share's root, so the path is /report.pdf and not
        // /deep/report.pdf.
        QCOMPARE(rig.device->count("restore Media /report.pdf"), 1);
        // A restored file may reappear in the open folder, so that is listed again. Deleting for
        // good changes nothing there, and the count below stays the same.
        QCOMPARE(rig.device->count("list"), lists + 1);
        const std::vector<test::FakeFinderDomains::Signal> expected{
            {"S1", std::string("d1"), std::string("/")}};
        QCOMPARE(rig.domains->signalsSent(), expected);

        QVERIFY(rig.finish([&](auto then) { rig.store.deleteForever(node("b.txt"), then); }));
        QCOMPARE(rig.device->count("deletePermanent Media /b.txt"), 1);
        QCOMPARE(rig.device->count("list"), lists + 1);
        QVERIFY(rig.finish([&](auto then) { rig.store.emptyTrash(then); }));
        QCOMPARE(rig.device->count("emptyTrash Media"), 1);
        // One for the load above and one after each of restore, deleteForever and emptyTrash. The
        // first loadTrash, with no share open, sent none.
        QCOMPARE(rig.device->count("trashList"), 4);

        rig.device->setFailing("restore", errorOf(kit::UnifiDriveError::http(500, "/r", "")));
        const auto kept = rig.store.trashNodes();
        QVERIFY(rig.finish([&](auto then) { rig.store.restore(node("Z", true), then); }));
        // A failed restore leaves the rows as they are, since the file is still in the bin.
        QCOMPARE(rig.store.trashNodes(), kept);
        QVERIFY(rig.store.errorMessage().has_value());
        rig.device->setFailing("trashList", errorOf(kit::UnifiDriveError::http(500, "/t", "")));
        QVERIFY(rig.finish([&](auto then) { rig.store.loadTrash(then); }));
        // A failed listing of the bin empties it, in the same way as a failed folder listing, so
        // that old rows are not taken for its present contents.
        QVERIFY(rig.store.trashNodes().empty());
        // A null error ends the scripted failure. The successful load that follows also clears the
        // message left by the failed one.
        rig.device->setFailing("trashList", nullptr);
        QVERIFY(rig.finish([&](auto then) { rig.store.loadTrash(then); }));
        QVERIFY(!rig.store.errorMessage());
    }

    void disconnectLeavesTransfersRunning() {
        Rig rig;
        QVERIFY(rig.connect());
        QVERIFY(rig.openShareAt("/", {}));
        rig.device->setAnswerAtOnce("download", false);
        rig.device->setDownloadBytes("bytes");
        tarnwick::test::TempDir dir("dl");
        rig.store.download("d1", "/f", "f",
                           QUrl::fromLocalFile(QString::fromStdString(dir.path().string())));
        auto running = rig.device->waitCall("download");
        QVERIFY(running);
        // The transfer keeps the client it was started with, so it goes on after the store has
        // given up its own. Its row stays too, because the list belongs to the queue.
        rig.store.disconnect();
        QCOMPARE(rig.store.transferQueue().items().size(), std::size_t(1));
        rig.device->answer(running);
        QTRY_VERIFY(rig.store.transferQueue().items().front().done);
        // Finishing after the disconnect counts as a normal success.
        QVERIFY(!rig.store.transferQueue().items().front().error);
        QTRY_COMPARE(rig.store.servers().size(), std::size_t(1));
    }
    // The file a URL names by bytes that are not UTF-8 is the one sent.
    void uploadSendsTheFileAURLNamesByItsBytes() {
        Rig rig;
        QVERIFY(rig.connect());
        QVERIFY(rig.openShareAt("/docs", {}));
        tarnwick::test::TempDir dir("up");
        // The byte in the middle is not valid UTF-8. Linux allows it in a file name, so a dropped
        // file can have one.
        std::ofstream(dir.path() / "r\xFFport.txt") << "0123";
        // Built from the encoded form, because a path passed through a QString would lose the
        // byte. The upload has to get the path from the URL's percent-encoding for the same
        // reason.
        const QUrl url = QUrl::fromEncoded(
            QByteArray::fromStdString("file://" + dir.path().string() + "/r%FFport.txt"));
        QVERIFY(rig.finish([&](auto then) { rig.store.upload({url}, then); }));
        // As bytes: a QString would turn both the right and the wrong name into U+FFFD.
        std::vector<std::string> sent;
        for (const auto& line : rig.device->log()) {
            if (line.rfind("upload", 0) == 0) {
                sent.push_back(line);
            }
        }
        const std::vector<std::string> expected{
            "upload " + (dir.path() / "r\xFFport.txt").string() + " Media /docs 33554432"};
        QVERIFY(sent == expected);
        QCOMPARE(rig.store.transferQueue().items().size(), std::size_t(1));
        QVERIFY(!rig.store.transferQueue().items()[0].error);
    }

    void uploadWalksAFolderTreeDepthFirst() {
        Rig rig;
        QVERIFY(rig.connect());
        QVERIFY(rig.openShareAt("/docs", {}));
        tarnwick::test::TempDir dir("up");
        // The tree has a file and a hidden file in A, and a folder B with one file. The order in
        // which the file system lists A's entries is not fixed.
        const auto A = dir.path() / "A";
        std::filesystem::create_directories(A / "B");
        std::ofstream(A / "x.txt") << "0123456789";
        std::ofstream(A / ".hidden") << "h";
        std::ofstream(A / "B" / "y.txt") << "y";
        QVERIFY(rig.finish([&](auto then) {
            rig.store.upload({QUrl::fromLocalFile(QString::fromStdString(A.string()))}, then);
        }));
        QStringList sent;
        for (const auto& line : rig.device->log()) {
            if (line.rfind("mkdir", 0) == 0 || line.rfind("upload", 0) == 0) {
                // The temporary folder differs with each run, so it is cut out of the local paths
                // before they are compared.
                sent << QString::fromStdString(line).replace(
                    QString::fromStdString(dir.path().string()), "");
            }
        }
        const QString x = "upload /A/x.txt Media /docs/A 33554432";
        const QString b = "mkdir Media /docs/A/B";
        const QString y = "upload /A/B/y.txt Media /docs/A/B 33554432";
        // Two folders and two files. The hidden file is not among them, and it gets no row either.
        QCOMPARE(sent.size(), 4);
        QCOMPARE(sent[0], QStringLiteral("mkdir Media /docs/A"));
        // A folder is made before anything is put into it, so "mkdir /docs/A" is first. Which of
        // x.txt and B follows depends on the directory's order, so just their being later is
        // checked.
        QVERIFY(sent.indexOf(x) > 0 && sent.indexOf(b) > 0);
        // The file in B comes right after B is made: the walk finishes a folder it has entered
        // before it goes on with the folder's neighbours.
        QCOMPARE(sent.indexOf(y), sent.indexOf(b) + 1);
        QStringList rows;
        for (const auto& t : rig.store.transferQueue().items()) {
            rows << t.name;
            QVERIFY(t.done && !t.error && t.dir == TransferItem::Dir::up);
        }
        rows.sort();
        QCOMPARE(rows, (QStringList{"x.txt", "y.txt"}));
        // One signal for the whole drop, sent for the folder it was dropped into and not for the
        // folders made below it.
        const std::vector<test::FakeFinderDomains::Signal> expected{
            {"S1", std::string("d1"), std::string("/docs")}};
        QCOMPARE(rig.domains->signalsSent(), expected);
    }

    void uploadsOfADropGoOneAfterAnotherAndCancelMovesOn() {
        Rig rig;
        QVERIFY(rig.connect());
        QVERIFY(rig.openShareAt("/", {}));
        rig.device->setAnswerAtOnce("upload", false);
        tarnwick::test::TempDir dir("up");
        std::ofstream(dir.path() / "one.bin") << "0123456789";
        std::ofstream(dir.path() / "two.bin") << "0123456789";
        bool ended = false;
        rig.store.upload(
            {QUrl::fromLocalFile(QString::fromStdString((dir.path() / "one.bin").string())),
             QUrl::fromLocalFile(QString::fromStdString((dir.path() / "two.bin").string()))},
            [&] { ended = true; });
        auto first = rig.device->waitCall("upload");
        QVERIFY(first);
        // The second file has no row yet. Rows for uploads appear as their turn comes, unlike
        // downloads, which are all listed at once.
        QCOMPARE(rig.store.transferQueue().items().size(), std::size_t(1));
        const QUuid firstID = rig.store.transferQueue().items()[0].id;
        QVERIFY(rig.store.transferQueue().transferTasks().contains(firstID));
        // The device call of the first upload is still unanswered. The row ends now, and the drop
        // goes on without waiting for that answer.
        rig.store.transferQueue().cancelTransfer(firstID);
        QCOMPARE(rig.store.transferQueue().items()[0].error.value_or(""),
                 QStringLiteral("Cancelled"));
        QTRY_COMPARE(rig.store.transferQueue().items().size(), std::size_t(2));
        auto second = rig.device->waitCall("upload");
        QVERIFY(second && second != first);
        // The total reported is 20 although the file has 10 bytes. The row must therefore show
        // what the client reports and not the size on disk.
        second->progress = {{10, 20}, {20, 20}};
        rig.device->answer(second);
        // The completion of the drop comes after the last file, and the cancelled one does not
        // prevent it.
        QTRY_VERIFY(ended);
        const TransferItem done = rig.store.transferQueue().items()[1];
        QVERIFY(done.done && !done.cancelled && !done.error);
        QCOMPARE(done.transferred, 20);
        QCOMPARE(done.total, 20);
        QVERIFY(rig.store.transferQueue().items()[0].cancelled);
        QCOMPARE(rig.store.transferQueue().transferTasks().size(), std::size_t(0));
    }

    void stagedCopiesGoAfterTheirUploadWhateverTheOutcome() {
        tarnwick::test::requireEnv("TARNWICK_TEST_ROOT");
        Rig rig;
        QVERIFY(rig.connect());
        QVERIFY(rig.openShareAt("/", {}));
        // A copy counts as staged because of where it lies: in a folder of its own made by
        // makeDownloadTempFolder. mine.txt below is an ordinary file of the user.
        const auto staged = app::makeDownloadTempFolder() / "copy.txt";
        std::ofstream(staged) << "staged";
        tarnwick::test::TempDir dir("up");
        const auto mine = dir.path() / "mine.txt";
        std::ofstream(mine) << "mine";
        // The failure applies to both uploads, so the different fate of the two files comes from
        // their place and not from the outcome.
        rig.device->setFailing("upload", errorOf(kit::UnifiDriveError::uploadRejected("checksum")));
        QVERIFY(rig.finish([&](auto then) {
            rig.store.upload({QUrl::fromLocalFile(QString::fromStdString(staged.string())),
                              QUrl::fromLocalFile(QString::fromStdString(mine.string()))},
                             then);
        }));
        // The copy's own folder goes with it. Removing just the file would leave an empty folder
        // behind after each drag.
        QVERIFY(!std::filesystem::exists(staged.parent_path()));
        QVERIFY(std::filesystem::exists(mine));
        QCOMPARE(rig.store.transferQueue().items()[0].error.value_or(""),
                 QStringLiteral("uploadRejected(\"checksum\")"));
        // An upload's error belongs to its row. The message of the store is left for operations
        // that have no row.
        QVERIFY(!rig.store.errorMessage());
    }

    // A dragged SFTP or SMB row: its row shows while the copy is fetched, the upload goes to the
    // folder open when it was asked for, the copy goes afterwards, and a failed fetch shows in
    // the row without stopping the next file.
    void stagedFilesAreFetchedThenUploaded() {
        tarnwick::test::requireEnv("TARNWICK_TEST_ROOT");
        Rig rig;
        QVERIFY(rig.connect());
        QVERIFY(rig.openShareAt("/docs", {}));
        // The first fetch cannot end before the test opens this gate, which leaves time to look at
        // the row and to move to another folder.
        std::promise<void> fetchMayEnd;
        std::shared_future<void> gate = fetchMayEnd.get_future().share();
        std::filesystem::path staged;
        std::vector<app::TransferQueue::StagedFile> files;
        // The path is written on the worker and read by the test after the whole upload has ended,
        // so the two do not overlap. The gate is captured by value because each copy of a
        // shared_future can be waited on by itself.
        files.push_back({"remote.bin", [&, gate](std::stop_token) {
                             gate.wait();
                             staged = app::makeDownloadTempFolder() / "remote.bin";
                             std::ofstream(staged) << "copy";
                             return staged;
                         }});
        // The return type is spelled out because a lambda that only throws would be taken to
        // return nothing and would not fit.
        files.push_back({"broken.bin", [](std::stop_token) -> std::filesystem::path {
                             throw std::runtime_error("no such file");
                         }});
        bool ended = false;
        rig.store.uploadStaged(std::move(files), [&] { ended = true; });
        // One row although two files were given: the second one begins after the first has ended.
        QCOMPARE(rig.store.transferQueue().items().size(), std::size_t(1));
        QCOMPARE(rig.store.transferQueue().items()[0].name, QString("remote.bin"));
        QCOMPARE(rig.store.transferQueue().items()[0].dir, TransferItem::Dir::up);
        QVERIFY(!rig.store.transferQueue().items()[0].done);
        // The user moves on before the copy has arrived: the upload keeps its folder.
        rig.device->setListing("list:" + rig.share.id + ":/", {});
        // The folder has to be fixed when the upload is asked for. Read at the time the copy
        // arrives, it would be "/" and the file would land in the wrong place.
        rig.store.setPath("/");
        rig.store.reload();
        fetchMayEnd.set_value();
        QTRY_VERIFY(ended);
        // This is the start of the logged line, with the staged path and the folder that was open
        // at the beginning.
        QCOMPARE(rig.device->count("upload " + staged.string() + " Media /docs"), 1);
        QVERIFY(!std::filesystem::exists(staged.parent_path()));
        QCOMPARE(rig.store.transferQueue().items().size(), std::size_t(2));
        QVERIFY(rig.store.transferQueue().items()[0].done &&
                !rig.store.transferQueue().items()[0].error);
        QCOMPARE(rig.store.transferQueue().items()[1].name, QString("broken.bin"));
        // The failed fetch has no copy to send, so its row gets the error and the drop still
        // completes.
        QVERIFY(rig.store.transferQueue().items()[1].error.has_value());
    }

    void aStagedCopyGoesWhenItsUploadIsCancelled() {
        tarnwick::test::requireEnv("TARNWICK_TEST_ROOT");
        Rig rig;
        QVERIFY(rig.connect());
        QVERIFY(rig.openShareAt("/", {}));
        rig.device->setAnswerAtOnce("upload", false);
        const auto staged = app::makeDownloadTempFolder() / "copy.txt";
        std::ofstream(staged) << "staged";
        bool ended = false;
        rig.store.upload({QUrl::fromLocalFile(QString::fromStdString(staged.string()))},
                         [&] { ended = true; });
        QVERIFY(rig.device->waitCall("upload"));
        // While the upload is running the copy is still needed, so it must not go before the
        // transfer has ended.
        QVERIFY(std::filesystem::exists(staged));
        rig.store.transferQueue().cancelTransfer(rig.store.transferQueue().items().front().id);
        QTRY_VERIFY(ended);
        // The cancel removes the folder of this copy. The root that holds such folders stays,
        // because other copies may lie in it.
        QVERIFY(!std::filesystem::exists(staged.parent_path()));
        QVERIFY(std::filesystem::exists(app::downloadTempRoot()));
    }

    void aDownloadNeverTouchesAFileItDidNotMake() {
        Rig rig;
        QVERIFY(rig.connect());
        QVERIFY(rig.openShareAt("/", {node("a.txt", false, 6)}));
        tarnwick::test::TempDir dir("dl");
        std::ofstream(dir.path() / "a.txt") << "user's";
        // With a.txt and "a (2).txt" both taken, the download has to try a third name. A version
        // that stopped after one attempt would overwrite this file.
        std::ofstream(dir.path() / "a (2).txt") << "also the user's";
        rig.device->setDownloadBytes("device");
        const QUrl folder = QUrl::fromLocalFile(QString::fromStdString(dir.path().string()));
        rig.store.download(rig.store.nodes().front(), folder);
        QTRY_VERIFY(rig.store.transferQueue().items().front().done);
        QVERIFY(!rig.store.transferQueue().items().front().error);
        const auto read = [](const std::filesystem::path& p) {
            std::ifstream in(p);
            return std::string(std::istreambuf_iterator<char>(in), {});
        };
        // The files already there must keep their contents. Checking the names alone would not
        // show an overwrite.
        QCOMPARE(read(dir.path() / "a.txt"), std::string("user's"));
        QCOMPARE(read(dir.path() / "a (2).txt"), std::string("also the user's"));
        QCOMPARE(read(dir.path() / "a (3).txt"), std::string("device"));
        // The client was handed a partial file of its own, never the destination.
        const std::string line = rig.device->log().back();
        // The name begins with a dot, so the unfinished file is hidden, and it lies in the
        // destination folder, where it can be renamed into place.
        QVERIFY(line.find("/.tarnwick-") != std::string::npos);
        // Nothing but the three files is left: the partial file was moved into place.
        QCOMPARE(std::distance(std::filesystem::directory_iterator(dir.path()),
                               std::filesystem::directory_iterator()),
                 3);
    }

    // A listed row gives the version of the file it names, so a partial file can be matched to it.
    // A drag payload does not, and the bytes found might then belong to an older version.
    void aPartialFileLeftByAnEarlierAttempt_data() {
        QTest::addColumn<bool>("viaPayload");
        QTest::addColumn<QString>("expected");
        // The fake sends "vice" each time: the rest of the file when continued, the whole file
        // when fetched afresh.
        QTest::newRow("a listed row names its version: continued") << false << "device";
        QTest::newRow("a payload names none: fetched afresh") << true << "vice";
    }
    void aPartialFileLeftByAnEarlierAttempt() {
        QFETCH(bool, viaPayload);
        QFETCH(QString, expected);
        Rig rig;
        QVERIFY(rig.connect());
        QVERIFY(rig.openShareAt("/", {node("a.txt", false, 6)}));
        rig.device->setAnswerAtOnce("download", false);
        tarnwick::test::TempDir dir("dl");
        const QUrl folder = QUrl::fromLocalFile(QString::fromStdString(dir.path().string()));
        const auto drag = rig.store.dragItem(rig.store.nodes().front());
        QVERIFY(drag);
        // Both attempts start in the same way, so they look for the same partial file. It has to
        // be called twice, which is why it is a lambda.
        const auto start = [&] {
            if (viaPayload) {
                QVERIFY(rig.store.dropRemoteFiles({*drag}, folder));
            } else {
                rig.store.download(rig.store.nodes().front(), folder);
            }
        };
        start();
        auto first = rig.device->waitCall("download");
        QVERIFY(first);
        const std::filesystem::path partial = first->args[2];
        // The first attempt got two bytes into its partial file, then the connection broke.
        std::ofstream(partial) << "de";
        first->error = errorOf(std::runtime_error("connection lost"));
        rig.device->answer(first);
        QTRY_VERIFY(rig.store.transferQueue().items().front().done);
        QCOMPARE(rig.store.transferQueue().items().front().error.value_or(""),
                 QStringLiteral("connection lost"));

        rig.device->setDownloadBytes("vice");
        start();
        auto second = rig.device->waitCall("download");
        QVERIFY(second);
        // The second attempt uses the same path in both cases. The difference is whether its two
        // bytes are kept: "de" and "vice" make "device", while a fresh start leaves "vice" alone.
        QCOMPARE(std::filesystem::path(second->args[2]), partial);
        rig.device->answer(second);
        QTRY_VERIFY(rig.store.transferQueue().items().back().done);
        QVERIFY(!rig.store.transferQueue().items().back().error);
        std::ifstream in(dir.path() / "a.txt");
        QCOMPARE(QString::fromStdString(std::string(std::istreambuf_iterator<char>(in), {})),
                 expected);
        // The partial file is gone after success because it has become the destination. A copy
        // left behind would be continued by a later download of the same file.
        QVERIFY(!std::filesystem::exists(partial));
    }

    void twoDownloadsOfOneFileAtOnceWriteApart() {
        Rig rig;
        QVERIFY(rig.connect());
        QVERIFY(rig.openShareAt("/", {node("a.txt", false, 6)}));
        rig.device->setAnswerAtOnce("download", false);
        rig.device->setDownloadBytes("device");
        tarnwick::test::TempDir dir("dl");
        const QUrl folder = QUrl::fromLocalFile(QString::fromStdString(dir.path().string()));
        rig.store.download(rig.store.nodes().front(), folder);
        rig.store.download(rig.store.nodes().front(), folder);
        const auto calls = rig.device->waitCalls("download", 2);
        QCOMPARE(calls.size(), std::size_t(2));
        // The first download has the usual partial name in use, so the second one must take
        // another. Two writers in one file would mix their bytes.
        QVERIFY(calls[0]->args[2] != calls[1]->args[2]);
        rig.device->answer(calls[0]);
        rig.device->answer(calls[1]);
        QTRY_VERIFY(rig.store.transferQueue().items()[0].done &&
                    rig.store.transferQueue().items()[1].done);
        // Which of the two becomes a.txt depends on which ends first. The contents are the same,
        // so the order does not matter here.
        for (const char* name : {"a.txt", "a (2).txt"}) {
            std::ifstream in(dir.path() / name);
            QCOMPARE(std::string(std::istreambuf_iterator<char>(in), {}), std::string("device"));
        }
        QCOMPARE(std::distance(std::filesystem::directory_iterator(dir.path()),
                               std::filesystem::directory_iterator()),
                 2);
    }

    // Nothing that could block or lead elsewhere is opened: reading a pipe waits for a writer, and
    // a link to a folder can lead out of the tree or round in a circle. A link to an ordinary file
    // is followed.
    void aDroppedTreeSkipsWhatIsNeitherFileNorFolder_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("text");  // empty: sent
        QTest::newRow("a link to a folder") << "folder link"
                                            << "Skipped: a link to a folder is not uploaded.";
        QTest::newRow("a named pipe") << "pipe"
                                      << "Skipped: a named pipe is not uploaded.";
        QTest::newRow("a socket") << "socket"
                                  << "Skipped: a socket is not uploaded.";
        QTest::newRow("a link to a device") << "device link"
                                            << "Skipped: a link to a device is not uploaded.";
        QTest::newRow("a link to a file is sent as that file") << "file link"
                                                               << "";
    }
    void aDroppedTreeSkipsWhatIsNeitherFileNorFolder() {
        QFETCH(QString, kind);
        QFETCH(QString, text);
        Rig rig;
        QVERIFY(rig.connect());
        QVERIFY(rig.openShareAt("/", {}));
        tarnwick::test::TempDir dir("up");
        const auto A = dir.path() / "A";
        std::filesystem::create_directories(dir.path() / "elsewhere");
        std::filesystem::create_directories(A);
        // The target of both kinds of link. It lies outside A, so its contents can reach the
        // device only through the link.
        writeText(dir.path() / "elsewhere" / "f.txt", "f");
        const auto odd = A / "odd";
        if (kind == "folder link") {
            std::filesystem::create_directory_symlink(dir.path() / "elsewhere", odd);
        } else if (kind == "pipe") {
            QCOMPARE(::mkfifo(odd.c_str(), 0600), 0);
        } else if (kind == "socket") {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            // The path of a socket has a small fixed size, and strcpy does not check it. A long
            // temporary folder fails here before it can overflow the field.
            QVERIFY(odd.string().size() < sizeof address.sun_path);
            std::strcpy(address.sun_path, odd.c_str());
            // Binding is what creates the socket's entry in the folder. It remains there after the
            // descriptor is closed, so the walk finds it.
            QCOMPARE(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
            ::close(fd);
        } else if (kind == "device link") {
            // The kind is judged by what the link leads to. The link itself would be no reason to
            // skip it, as the row with the file link shows.
            std::filesystem::create_symlink("/dev/null", odd);
        } else {
            std::filesystem::create_symlink(dir.path() / "elsewhere" / "f.txt", odd);
        }
        QVERIFY(rig.finish([&](auto then) {
            rig.store.upload({QUrl::fromLocalFile(QString::fromStdString(A.string()))}, then);
        }));
        const auto& rows = rig.store.transferQueue().items();
        // A skipped entry gets a row of its own, under its own name, so the user learns what was
        // left out. It ends with an error and does not count as cancelled.
        QCOMPARE(rows.size(), std::size_t(1));
        QCOMPARE(rows[0].name, QStringLiteral("odd"));
        QVERIFY(rows[0].done && !rows[0].cancelled);
        QCOMPARE(rows[0].error.value_or(""), text);
        QCOMPARE(rig.device->count("upload"), text.isEmpty() ? 1 : 0);
    }

    // A path that ends in a slash has an empty last component in std::filesystem, so taking the
    // name from it directly would give no folder name at all.
    void aFolderDroppedByAURLEndingInASlashKeepsItsName_data() {
        QTest::addColumn<QString>("suffix");
        QTest::newRow("one slash") << "/";
        QTest::newRow("two slashes") << "//";
    }
    void aFolderDroppedByAURLEndingInASlashKeepsItsName() {
        QFETCH(QString, suffix);
        Rig rig;
        QVERIFY(rig.connect());
        QVERIFY(rig.openShareAt("/docs", {}));
        tarnwick::test::TempDir dir("up");
        std::filesystem::create_directories(dir.path() / "A");
        writeText(dir.path() / "A" / "x.txt", "x");
        const QUrl url =
            QUrl::fromLocalFile(QString::fromStdString((dir.path() / "A").string()) + suffix);
        // Makes sure that QUrl has kept the slash. Otherwise the test would pass without having
        // tried the case.
        QVERIFY(url.toLocalFile().endsWith(QLatin1Char('/')));
        QVERIFY(rig.finish([&](auto then) { rig.store.upload({url}, then); }));
        QCOMPARE(rig.device->count("mkdir Media /docs/A"), 1);
        // The count of all folders made is one as well, so the slashes did not lead to a second
        // folder without a name.
        QCOMPARE(rig.device->count("mkdir"), 1);
        QCOMPARE(rig.device->count("upload"), 1);
        for (const auto& line : rig.device->log()) {
            if (line.rfind("upload", 0) == 0) {
                QVERIFY(line.ends_with("/x.txt Media /docs/A 33554432"));
            }
        }
    }

    void publishingWithoutRenameNoReplace_data() {
        QTest::addColumn<bool>("linksRefused");
        QTest::newRow("links work: linked, then the partial unlinked") << false;
        QTest::newRow("links refused: created exclusively and copied") << true;
    }
    void publishingWithoutRenameNoReplace() {
        QFETCH(bool, linksRefused);
        tarnwick::test::TempDir dir("pub");
        const auto partial = dir.path() / ".tarnwick-x.part";
        writeText(partial, "device");
        writeText(dir.path() / "a.txt", "user's", 0644);
        // Only the rename is replaced. The other calls keep their defaults, so the first row of
        // the table uses the real link.
        app::PublishCalls calls{.renameNoReplace = renameUnsupported};
        if (linksRefused) {
            calls.link = linkRefused;
        }
        // a.txt is taken, so the result must be "a (2).txt" by either route. Both have to refuse
        // an existing name, because checking first and writing later could overwrite a file made
        // in between.
        const auto published = app::publishDownload(partial, dir.path(), "a.txt", calls);
        QCOMPARE(published, dir.path() / "a (2).txt");
        QCOMPARE(readText(dir.path() / "a.txt"), std::string("user's"));
        QCOMPARE(readText(published), std::string("device"));
        // The partial file is gone after both routes. The copy leaves it in place by nature, so it
        // has to be removed explicitly there.
        QCOMPARE(entries(dir.path()), (QStringList{"a (2).txt", "a.txt"}));
        struct stat st {};
        QCOMPARE(::stat(published.c_str(), &st), 0);
        // After the link there are two names for one file. A count of one proves that the partial
        // name was removed and that the published file stands alone.
        QCOMPARE(st.st_nlink, nlink_t(1));
        // The umask can be read only by setting it, so it is set to 0 and put back at once.
        const mode_t mask = ::umask(0);
        ::umask(mask);
        // The partial file is private at 0600, while the published file gets the mode of an
        // ordinary new one: 0644 with umask 022, and 0600 with umask 077. 07777 cuts off the bits
        // for the file type.
        QCOMPARE(st.st_mode & 07777, mode_t(0644 & ~mask));
    }

    // Where RENAME_NOREPLACE is refused, the finished download is still published, and no
    // complete partial file is left behind to be resumed at its full size.
    void aDownloadIsPublishedWhereRenameNoReplaceIsRefused() {
        Rig rig;
        QVERIFY(rig.connect());
        QVERIFY(rig.openShareAt("/", {node("a.txt", false, 6)}));
        // The replacement reaches publishDownload through the queue, so this covers the whole way
        // of a download and not just the last step.
        rig.store.transferQueue().setPublishCalls({.renameNoReplace = renameUnsupported});
        rig.device->setDownloadBytes("device");
        tarnwick::test::TempDir dir("dl");
        bool ended = false;
        rig.store.download("d1", "/a.txt", "a.txt",
                           QUrl::fromLocalFile(QString::fromStdString(dir.path().string())),
                           [&] { ended = true; });
        QTRY_VERIFY(ended);
        const auto row = rig.store.transferQueue().items().front();
        QVERIFY2(!row.error, qPrintable(row.error.value_or("")));
        // The name is free here, so the file gets it without a number even though the first way of
        // publishing failed.
        QCOMPARE(readText(dir.path() / "a.txt"), std::string("device"));
        QCOMPARE(entries(dir.path()), QStringList{"a.txt"});
    }

    // A listed file whose earlier attempt left the whole file in its partial: published without
    // asking the device again (a request would be refused with 416 forever), or, when the listed
    // size is not known and the device answers 416, published as complete.
    void aPartialHoldingTheWholeFileIsFinished_data() {
        QTest::addColumn<bool>("sizeKnown");
        QTest::newRow("listed size reached: no request") << true;
        QTest::newRow("size unknown: the device's 416 ends it") << false;
    }
    void aPartialHoldingTheWholeFileIsFinished() {
        QFETCH(bool, sizeKnown);
        Rig rig;
        QVERIFY(rig.openWithHeldDownloads());
        tarnwick::test::TempDir dir("dl");
        const QUrl folder = QUrl::fromLocalFile(QString::fromStdString(dir.path().string()));
        auto& queue = rig.store.transferQueue();
        const auto start = [&] {
            // The row was listed with 6 bytes, and "device" has 6. The queue can see from the size
            // on disk that nothing is missing.
            if (sizeKnown) {
                rig.store.download(rig.store.nodes().front(), folder);
            } else {
                // The queue is called directly because this way the size can be left out. The
                // identity is the same in both attempts, so the second finds the partial of the
                // first, and "versioned" is what permits it to be continued.
                queue.download({.client = rig.device,
                                .driveID = "d1",
                                .remotePath = "/a.txt",
                                .name = "a.txt",
                                .folder = dir.path(),
                                .identity = "S1\nd1\n/a.txt\nv1",
                                .versioned = true,
                                .knownSize = std::nullopt});
            }
        };
        // Every byte arrived, then the connection broke before the end was seen.
        QVERIFY(!rig.failedAttempt(start, "device").empty());

        rig.device->setAnswerAtOnce("download", true);
        if (!sizeKnown) {
            // 416 means that the requested range lies outside the file. Asking for the bytes from
            // offset 6 of a 6-byte file gives just that, so it is the sign of a complete partial
            // and not of a failure.
            rig.device->setFailing("download",
                                   errorOf(kit::UnifiDriveError::http(416, "/content", "")));
        }
        start();
        QTRY_VERIFY(queue.items().back().done);
        const auto row = queue.items().back();
        QVERIFY2(!row.error, qPrintable(row.error.value_or("")));
        // With a known size the only request is that of the failed first attempt. With an unknown
        // size the second attempt has to ask as well.
        QCOMPARE(rig.device->count("download"), sizeKnown ? 1 : 2);
        QCOMPARE(readText(dir.path() / "a.txt"), std::string("device"));
        QCOMPARE(entries(dir.path()), QStringList{"a.txt"});
    }

    // A partial file is continued only when it is a regular file of this user with mode 0600;
    // anything else at its name is left alone and the download starts afresh beside it.
    void aPartialIsContinuedOnlyWhenItIsOurs_data() {
        QTest::addColumn<QString>("found");
        QTest::newRow("readable by others") << "0644";
        QTest::newRow("another user's") << "owner";
        QTest::newRow("a link") << "link";
        QTest::newRow("a folder") << "folder";
    }
    void aPartialIsContinuedOnlyWhenItIsOurs() {
        QFETCH(QString, found);
        Rig rig;
        QVERIFY(rig.openWithHeldDownloads());
        tarnwick::test::TempDir dir("dl");
        const QUrl folder = QUrl::fromLocalFile(QString::fromStdString(dir.path().string()));
        // An attempt that fails without writing anything is used to learn the name of the partial
        // file. The next download of the same file will look for that name.
        const auto partial =
            rig.failedAttempt([&] { rig.store.download(rig.store.nodes().front(), folder); }, "");
        QVERIFY(!partial.empty());

        const auto elsewhere = dir.path() / "elsewhere";
        std::filesystem::create_directory(elsewhere);
        // The target would qualify by itself, with mode 0600 and the same owner. The link must
        // therefore be recognised as a link, without following it.
        writeText(elsewhere / "target", "de", 0600);
        // The real partial file makes way for what is put in its place below.
        std::filesystem::remove(partial);
        if (found == "0644") {
            writeText(partial, "de", 0644);
        } else if (found == "owner") {
            writeText(partial, "de", 0600);
            // Giving a file to another user needs privileges, and the check stops the row if the
            // call is refused. The mode is 0600, so the owner is the only thing wrong with it.
            QCOMPARE(::chown(partial.c_str(), 65534, 65534), 0);
        } else if (found == "link") {
            std::filesystem::create_symlink(elsewhere / "target", partial);
        } else {
            std::filesystem::create_directory(partial);
        }
        rig.device->setDownloadBytes("vice");
        rig.store.download(rig.store.nodes().front(), folder);
        auto second = rig.device->waitCall("download");
        QVERIFY(second);
        // The new download takes another name in the same folder and does not clear the way for
        // itself.
        QVERIFY(std::filesystem::path(second->args[2]) != partial);
        QCOMPARE(std::filesystem::path(second->args[2]).parent_path(), dir.path());
        rig.device->answer(second);
        QTRY_VERIFY(rig.store.transferQueue().items().back().done);
        QVERIFY(!rig.store.transferQueue().items().back().error);
        // Not "device": the two bytes found under the expected name were not used.
        QCOMPARE(readText(dir.path() / "a.txt"), std::string("vice"));
        QCOMPARE(readText(elsewhere / "target"), std::string("de"));
        // symlink_status looks at the link itself. Following it would show that the target exists
        // but not that the link is still there.
        QVERIFY(std::filesystem::exists(std::filesystem::symlink_status(partial)));
        // A folder has no text to read, and the link's contents were already checked through its
        // target.
        if (found != "folder" && found != "link") {
            QCOMPARE(readText(partial), std::string("de"));
        }
    }

    // The partial file of a failed download stays for a retry until its row is cleared; a
    // cancelled download's goes at once.
    void whatBecomesOfAPartialFile_data() {
        QTest::addColumn<QString>("ending");
        QTest::newRow("failed: kept for a retry") << "failed";
        QTest::newRow("failed, then cleared: removed") << "cleared";
        QTest::newRow("cancelled: removed") << "cancelled";
    }
    // One download is brought to its end in three ways, and then the presence of its partial file
    // is checked. The call is held first, so that some bytes can be placed in that file.
    void whatBecomesOfAPartialFile() {
        QFETCH(QString, ending);
        Rig rig;
        QVERIFY(rig.openWithHeldDownloads());
        tarnwick::test::TempDir dir("dl");
        bool ended = false;
        rig.store.download("d1", "/a.txt", "a.txt",
                           QUrl::fromLocalFile(QString::fromStdString(dir.path().string())),
                           [&] { ended = true; });
        auto call = rig.device->waitCall("download");
        QVERIFY(call);
        const std::filesystem::path partial = call->args[2];
        writeText(partial, "de");
        auto& queue = rig.store.transferQueue();
        if (ending == "cancelled") {
            // The device is not answered here. The transfer has to end, and its partial file to
            // go, by the cancel alone.
            queue.cancelTransfer(queue.items().front().id);
        } else {
            call->error = errorOf(std::runtime_error("connection lost"));
            rig.device->answer(call);
        }
        // The completion runs for a failure and for a cancel as well. The partial file has been
        // dealt with by then, since it is checked next without further waiting.
        QTRY_VERIFY(ended);
        if (ending == "cleared") {
            // Once the row is gone there is nothing left to retry from, so this is the last chance
            // to remove its partial file.
            queue.clearFinished();
            QVERIFY(queue.items().empty());
        }
        QCOMPARE(std::filesystem::exists(partial), ending == "failed");
        if (ending == "failed") {
            struct stat st {};
            QCOMPARE(::stat(partial.c_str(), &st), 0);
            // The mode must still be 0600 for a retry to continue the file. A partial readable by
            // others is not continued.
            QCOMPARE(st.st_mode & 07777, mode_t(0600));
        }
    }

    // The path has to be the same each time for the same identity, or a retry would not find its
    // file. It has to differ for another device or remote path, or two files would share their
    // bytes.
    void partialFilesBelongToOneDeviceFile() {
        const std::filesystem::path folder = "/f";
        const auto a = app::partialDownloadPath(folder, "S1\nd1\n/a.txt");
        QCOMPARE(app::partialDownloadPath(folder, "S1\nd1\n/a.txt"), a);
        QVERIFY(app::partialDownloadPath(folder, "S2\nd1\n/a.txt") != a);
        QVERIFY(app::partialDownloadPath(folder, "S1\nd1\n/b.txt") != a);
        QCOMPARE(a.parent_path(), folder);
        // A leading dot keeps the unfinished file out of ordinary views of the folder.
        QVERIFY(a.filename().string().front() == '.');
    }

    // The number goes before the last dot, so "a.tar.gz" becomes "a.tar (2).gz". A dot at the very
    // start does not begin an extension: ".bashrc" would otherwise turn into " (2).bashrc". Number
    // 1 is the name itself, so a search for a free name can simply count up from 1.
    void numberedNames_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("n");
        QTest::addColumn<QString>("numbered");
        QTest::newRow("first is the name") << "report.pdf" << 1 << "report.pdf";
        QTest::newRow("extension kept") << "report.pdf" << 2 << "report (2).pdf";
        QTest::newRow("no extension") << "Makefile" << 3 << "Makefile (3)";
        QTest::newRow("leading dot") << ".bashrc" << 2 << ".bashrc (2)";
        QTest::newRow("last dot") << "a.tar.gz" << 2 << "a.tar (2).gz";
    }
    void numberedNames() {
        QFETCH(QString, name);
        QFETCH(int, n);
        QFETCH(QString, numbered);
        QCOMPARE(QString::fromStdString(app::numberedName(name.toStdString(), n)), numbered);
    }
};

// Runs the tests under a QCoreApplication, which gives the event loop that the waits depend on
// without needing a display. The moc output has to be included below because the class with
// Q_OBJECT is defined in this source file.
QTEST_GUILESS_MAIN(DriveStoreTest)
#include "DriveStoreTest.moc"
