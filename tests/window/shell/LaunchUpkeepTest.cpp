// The start-up upkeep over a recording domain service and a defaults file: each branch and the
// order of its calls.
#include <QSignalSpy>
#include <QTest>

#include "app/window/shell/LaunchUpkeep.h"
#include "platform/Defaults.h"
#include "tests/support/TestEnv.h"
#include "tests/window/FakeDomains.h"

using namespace tarnwick;
using app::window::LaunchUpkeep;

namespace {

using Servers = std::optional<std::vector<kit::ServerConnection>>;

// The name is derived from the id, so a mount of device A shows up in the recorded calls as "mount
// A NAS A".
kit::ServerConnection device(const std::string& id) {
    return {id, "NAS " + id, "https://" + id + ".example", "u", false};
}

}  // namespace

// Lets QVariant carry the type, which the "saved" column and its QFETCH need. It has to stand at
// global scope, outside the anonymous namespace, and before the first use.
Q_DECLARE_METATYPE(Servers)

class LaunchUpkeepTest : public QObject {
    Q_OBJECT
private slots:
    // Qt Test runs this first and then calls branches() once for each row. In "saved", nullopt
    // means the list could not be read, while an empty vector means it was read and holds no
    // device; the two lead to opposite results.
    void branches_data() {
        QTest::addColumn<Servers>("saved");
        QTest::addColumn<QStringList>("mountedBefore");
        QTest::addColumn<QStringList>("failMount");
        QTest::addColumn<int>("version");  // -1: absent
        // The complete call log in order: a missing, extra or moved call fails the row.
        QTest::addColumn<QStringList>("calls");
        QTest::addColumn<int>("versionAfter");
        QTest::addColumn<QStringList>("mountedAfter");

        const Servers two = std::vector{device("A"), device("B")};
        QTest::newRow("keychain failed: nothing touched, version stays absent")
            << Servers{} << QStringList{"A", "X"} << QStringList{} << -1 << QStringList{} << -1
            << QStringList{"A", "X"};
        // Version 3 is outdated, yet it is not raised to 5: without the device list nothing was
        // registered again, so a later start must still find the old number.
        QTest::newRow("keychain failed: version kept")
            << Servers{} << QStringList{"A"} << QStringList{} << 3 << QStringList{} << 3
            << QStringList{"A"};
        QTest::newRow("no item: every domain removed, 5 written")
            << Servers{std::vector<kit::ServerConnection>{}} << QStringList{"A", "X"}
            << QStringList{} << -1 << QStringList{"reconcile"} << 5 << QStringList{};
        // X is not among the saved devices, so the reconcile drops it. A is saved but not mounted,
        // so it is only asked about; B is mounted, so it is removed and mounted again.
        QTest::newRow("absent version: mounted ones registered again, unmounted left")
            << two << QStringList{"B", "X"} << QStringList{} << -1
            << QStringList{"reconcile A B", "isMounted A", "isMounted B", "remove B",
                           "mount B NAS B"}
            << 5 << QStringList{"B"};
        // A stored 0 takes the same path as an absent version.
        QTest::newRow("version 0") << two << QStringList{"A"} << QStringList{} << 0
                                   << QStringList{"reconcile A B", "isMounted A", "remove A",
                                                  "mount A NAS A", "isMounted B"}
                                   << 5 << QStringList{"A"};
        QTest::newRow("version 4, first mount fails: second still done, 5 written")
            << two << QStringList{"A", "B"} << QStringList{"A"} << 4
            << QStringList{"reconcile A B", "isMounted A", "remove A",     "mount A NAS A",
                           "isMounted B",   "remove B",    "mount B NAS B"}
            << 5 << QStringList{"B"};
        // X still goes, through the reconcile, but A is not registered again because the version
        // is current.
        QTest::newRow("version 5: only the reconcile")
            << two << QStringList{"A", "X"} << QStringList{} << 5 << QStringList{"reconcile A B"}
            << 5 << QStringList{"A"};
        // A higher number is not lowered to 5.
        QTest::newRow("version above 5: only the reconcile")
            << two << QStringList{"A"} << QStringList{} << 9 << QStringList{"reconcile A B"} << 9
            << QStringList{"A"};
    }

    void branches() {
        QFETCH(Servers, saved);
        QFETCH(QStringList, mountedBefore);
        QFETCH(QStringList, failMount);
        QFETCH(int, version);
        QFETCH(QStringList, calls);
        QFETCH(int, versionAfter);
        QFETCH(QStringList, mountedAfter);

        test::TempDir dir;
        platform::Defaults defaults(dir.path() / "defaults.json");
        // With -1 the key is never written, which keeps "absent" distinct from a stored 0.
        if (version >= 0) {
            defaults.setInteger(LaunchUpkeep::schemeVersionKey, version);
        }
        defaults.setBool("mount.A", true);
        std::set<std::string> mounted;
        for (const auto& id : mountedBefore) {
            mounted.insert(id.toStdString());
        }
        // The test keeps its own reference so that it can read the calls and the mounted set after
        // the upkeep has ended.
        auto domains = std::make_shared<test::RecordingDomains>(mounted);
        for (const auto& id : failMount) {
            domains->failMount.insert(id.toStdString());
        }
        // A removal failure never keeps the mount from being tried.
        domains->failRemove = {"A", "B"};
        bool stagingRemoved = false;

        QObject context;
        bool done = false;
        LaunchUpkeep::start(&context,
                            {.removeDownloadTempRoot = [&] { stagingRemoved = true; },
                             .serversForReconcile = [saved] { return saved; },
                             .domains = domains,
                             .defaults = &defaults},
                            [&] { done = true; });
        // Checked before the event loop runs again, so the staging folder must be removed before
        // start() returns.
        QVERIFY(stagingRemoved);
        // Runs the event loop until the completion callback fires; the calls, the version and the
        // mounted set are read only after that.
        QTRY_VERIFY(done);

        QStringList got;
        for (const auto& call : domains->calls()) {
            got << QString::fromStdString(call);
        }
        QCOMPARE(got, calls);
        const auto after = defaults.getInteger(LaunchUpkeep::schemeVersionKey);
        QCOMPARE(after ? int(*after) : -1, versionAfter);
        QStringList nowMounted;
        for (const auto& id : domains->mounted()) {
            nowMounted << QString::fromStdString(id);
        }
        // Failed removals leave the domain registered; a failed mount after a failed removal
        // therefore still leaves it in place.
        if (!failMount.isEmpty()) {
            // This fits the one row with a failing mount, which starts with both A and B mounted;
            // it replaces that row's own mountedAfter.
            mountedAfter = QStringList{"A", "B"};
        }
        // The comparison depends on order, so the rows list their ids in ascending order.
        QCOMPARE(nowMounted, mountedAfter);
        // The stored mount flag is never touched.
        QCOMPARE(defaults.getBool("mount.A"), std::optional(true));
    }

    // Calls the domain part directly, without start(), and checks it as soon as it returns. No
    // version is stored, so the mounted A has to be registered again.
    void removalFailureStillMounts() {
        test::TempDir dir;
        platform::Defaults defaults(dir.path() / "defaults.json");
        auto domains = std::make_shared<test::RecordingDomains>(std::set<std::string>{"A"});
        domains->failRemove = {"A"};
        LaunchUpkeep::runDomainUpkeep({.removeDownloadTempRoot = {},
                                       .serversForReconcile = [] { return Servers{{device("A")}}; },
                                       .domains = domains,
                                       .defaults = &defaults});
        QCOMPARE(domains->calls(), (std::vector<std::string>{"reconcile A", "isMounted A",
                                                             "remove A", "mount A NAS A"}));
        // 5 is written despite the failed removal, so the next start would only reconcile.
        QCOMPARE(defaults.getInteger(LaunchUpkeep::schemeVersionKey), std::optional<int64_t>(5));
    }
};

// No display is needed: the core application supplies the event loop that QTRY_VERIFY runs.
QTEST_GUILESS_MAIN(LaunchUpkeepTest)
#include "LaunchUpkeepTest.moc"
