// The job store on the GUI thread with a scripted run in place of the engine: loading (record by
// record, with the stored text kept before the first save), the runner's rules for double runs,
// cancels, deletes and a cancel followed at once by a new run, the live-status throttle and the
// scheduler's tick; and one run through the push engine to the Drive emulator.
#include <QSignalSpy>
#include <QTest>
#include <atomic>
#include <condition_variable>
#include <mutex>

#include "app/sync/ProfileStore.h"
#include "app/sync/engine/PushEngine.h"
#include "app/sync/engine/SyncLog.h"
#include "platform/Defaults.h"
#include "tests/support/DriveEmulator.h"
#include "tests/support/FileBytes.h"
#include "tests/support/HeldWrites.h"
#include "tests/support/TestEnv.h"
#include "tests/sync/RunGate.h"

using namespace tarnwick;
using namespace tarnwick::app;

namespace {

PushProfile job(const std::string& name) {
    auto p = PushProfile::make();
    p.name = name;
    p.driveName = "Media";
    return p;
}

}  // namespace

class ProfileStoreTest : public QObject {
    Q_OBJECT

    std::unique_ptr<test::TempDir> dir;
    std::unique_ptr<platform::Defaults> defaults;
    std::unique_ptr<SyncLog> log;
    std::unique_ptr<test::RunGate> gatePtr = std::make_unique<test::RunGate>();
    test::RunGate& gate() { return *gatePtr; }
    std::vector<std::pair<std::string, std::string>> notified;
    std::mutex notifiedMutex;
    std::vector<bool> unattended;
    SystemTime clockNow = std::chrono::system_clock::now();

    std::unique_ptr<ProfileStore> makeStore() {
        ProfileStore::Options o;
        o.defaults = defaults.get();
        o.log = log.get();
        o.runJob = [this](const PushProfile&, const PushRun& run) {
            {
                std::lock_guard lock(notifiedMutex);
                unattended.push_back(run.unattended);
            }
            if (run.onProgress) {
                run.onProgress("Uploading a  1%");
            }
            auto result = gate().wait(run);
            if (run.stop.stop_requested() && run.onProgress) {
                run.onProgress("late text of a stopped run");
            }
            return result;
        };
        o.notify = [this](const std::string& name, const std::string& summary) {
            std::lock_guard lock(notifiedMutex);
            notified.emplace_back(name, summary);
        };
        o.clock = [this] { return clockNow; };
        o.timeZone = "UTC";
        return std::make_unique<ProfileStore>(o);
    }

private slots:
    void init() {
        dir = std::make_unique<test::TempDir>("store");
        defaults = std::make_unique<platform::Defaults>(dir->path() / "defaults.json");
        log = std::make_unique<SyncLog>(SyncLog::Options{dir->path() / "jobs", defaults.get()});
        notified.clear();
        unattended.clear();
        gatePtr = std::make_unique<test::RunGate>();
    }
    void cleanup() {
        log.reset();
        defaults.reset();
        dir.reset();
    }

    void startsWithTheMinuteTimerAndSavesEveryChange() {
        auto store = makeStore();
        QVERIFY(store->timer()->isActive());
        QCOMPARE(store->timer()->interval(), 60000);
        QSignalSpy changed(store.get(), &ProfileStore::profilesChanged);
        auto a = job("A");
        store->add(a);
        store->update(a);  // equal: stored, nobody told
        QCOMPARE(changed.count(), 1);
        auto other = job("B");
        store->update(other);  // not listed: no change, no save
        QCOMPARE(store->profiles().size(), std::size_t(1));
        auto again = makeStore();
        QCOMPARE(again->profiles(), store->profiles());
    }

    void oneUnreadableRecordKeepsTheOthersAndTheStoredTextIsBackedUp() {
        auto good = job("Good");
        good.smbShareID = "share";
        good.sftpServerID = "server";
        good.sftpPath = "/x";
        const std::string good1 = encodeProfiles({good});
        const std::string stored =
            "[" + good1.substr(1, good1.size() - 2) + R"(,{"id":"broken","name":"no drive"}])";
        defaults->setString(ProfileStore::key, stored);
        auto store = makeStore();
        QCOMPARE(store->profiles().size(), std::size_t(1));
        QVERIFY(!store->profiles()[0].sftpServerID);
        QVERIFY(!store->profiles()[0].sftpPath);
        QCOMPARE(store->profiles()[0].smbShareID, std::optional<std::string>("share"));
        QVERIFY(!defaults->getString(ProfileStore::backupKey));
        log->waitIdle();
        QVERIFY(log->read(std::nullopt).find("skipped a stored sync job") != std::string::npos);
        store->add(job("New"));
        QCOMPARE(defaults->getString(ProfileStore::backupKey), std::optional<std::string>(stored));
        QCOMPARE(decodeProfiles(*defaults->getString(ProfileStore::key)).profiles.size(),
                 std::size_t(2));
    }

    // The id names the job's log file: a record whose id is no UUID is kept aside with the other
    // unreadable records, and no log is written or removed for it.
    void aRecordWhoseIdIsNoUUIDIsKeptAside() {
        auto bad = job("Outside");
        bad.id = "../x";
        const std::string stored = encodeProfiles({bad, job("Good")});
        defaults->setString(ProfileStore::key, stored);
        const auto outside = dir->path() / "X.log";  // where "../x" would lead
        test::writeText(outside, "kept\n");
        auto store = makeStore();
        QCOMPARE(store->profiles().size(), std::size_t(1));
        QCOMPARE(store->profiles()[0].name, std::string("Good"));
        log->waitIdle();
        QVERIFY(log->read(std::nullopt).find("not a UUID") != std::string::npos);
        store->deleteJob(bad);
        store->cancel(bad);
        log->waitIdle();
        QCOMPARE(test::readText(outside), std::string("kept\n"));
        store->add(job("New"));
        QCOMPARE(defaults->getString(ProfileStore::backupKey), std::optional<std::string>(stored));
    }

    void aStoredValueThatIsNoListAtAllIsBackedUpToo() {
        defaults->setString(ProfileStore::key, "not json");
        auto store = makeStore();
        QVERIFY(store->profiles().empty());
        store->add(job("A"));
        QCOMPARE(defaults->getString(ProfileStore::backupKey),
                 std::optional<std::string>("not json"));
    }

    void aRunRecordsItsResultAndNotifiesOnceEvenWhenStartedTwice() {
        auto store = makeStore();
        auto a = job("A");
        store->add(a);
        QSignalSpy finished(store.get(), &ProfileStore::runFinished);
        store->run(a);
        store->run(a);
        QCOMPARE(store->liveStatus().value(QString::fromStdString(a.id)),
                 QString("Starting\u2026"));
        gate().waitStarted(1);
        gate().release("Pushed 2, overwritten 0, skipped 0  \u00b7  1s");
        QVERIFY(finished.wait(5000));
        QCOMPARE(unattended.size(), std::size_t(1));
        QVERIFY(store->liveStatus().isEmpty());
        QCOMPARE(store->profiles()[0].lastResult,
                 std::optional<std::string>("Pushed 2, overwritten 0, skipped 0  \u00b7  1s"));
        QCOMPARE(store->profiles()[0].lastRun, std::optional<double>(referenceSeconds(clockNow)));
        QCOMPARE(notified.size(), std::size_t(1));
        QCOMPARE(notified[0].first, std::string("A"));
    }

    // An editor opened before a run and saved after it hands back the old last run and result;
    // the store keeps the ones the run recorded, and takes every other field.
    void anUpdateKeepsTheLastRunTheStoreRecorded() {
        auto store = makeStore();
        auto a = job("A");
        store->add(a);
        auto edited = store->profiles()[0];  // what an editor opened now would hold
        QSignalSpy finished(store.get(), &ProfileStore::runFinished);
        store->run(a);
        gate().waitStarted(1);
        gate().release("Pushed 3, overwritten 0, skipped 0  \u00b7  1s");
        QVERIFY(finished.wait(5000));
        edited.name = "A renamed";
        edited.lastRun = 5.0;
        edited.lastResult = "stale";
        store->update(edited);
        QCOMPARE(store->profiles()[0].name, std::string("A renamed"));
        QCOMPARE(store->profiles()[0].lastRun, std::optional<double>(referenceSeconds(clockNow)));
        QCOMPARE(store->profiles()[0].lastResult,
                 std::optional<std::string>("Pushed 3, overwritten 0, skipped 0  \u00b7  1s"));
        QCOMPARE(makeStore()->profiles()[0].name, std::string("A renamed"));
    }

    void aCancelledRunFollowedAtOnceByANewRunNeverTouchesTheNewRun() {
        auto store = makeStore();
        auto a = job("A");
        store->add(a);
        QSignalSpy finished(store.get(), &ProfileStore::runFinished);
        QSignalSpy discarded(store.get(), &ProfileStore::runDiscarded);
        store->run(a);
        gate().waitStarted(1);
        store->cancel(a);
        QCOMPARE(store->profiles()[0].lastResult, std::optional<std::string>("Cancelled"));
        QVERIFY(store->liveStatus().isEmpty());
        store->run(a);
        gate().waitStarted(2);
        // The old run's late progress text was queued before its end, so it has been seen.
        QVERIFY(discarded.wait(5000));
        QVERIFY(store->isRunning(a.id));
        QVERIFY(store->liveStatus().contains(QString::fromStdString(a.id)));
        QVERIFY(store->liveStatus().value(QString::fromStdString(a.id)) !=
                "late text of a stopped run");
        QCOMPARE(store->profiles()[0].lastResult, std::optional<std::string>("Cancelled"));
        QVERIFY(notified.empty());
        gate().release("Pushed 5, overwritten 0, skipped 0  \u00b7  0s");
        QVERIFY(finished.wait(5000));
        QCOMPARE(store->profiles()[0].lastResult,
                 std::optional<std::string>("Pushed 5, overwritten 0, skipped 0  \u00b7  0s"));
        log->waitIdle();
        QVERIFY(log->read(a.id).find("==== CANCELLED  'A'") != std::string::npos);
    }

    void aCancelledJobIsDueAgainAndACancelWithoutARunStillRecords() {
        auto store = makeStore();
        auto a = job("A");
        a.schedule = PushProfile::Schedule::interval(60);
        store->add(a);
        store->cancel(a);
        QCOMPARE(store->profiles()[0].lastResult, std::optional<std::string>("Cancelled"));
        QVERIFY(!store->profiles()[0].lastRun);
        store->schedulerTick();
        QVERIFY(store->isRunning(a.id));
        gate().waitStarted(1);
        QCOMPARE(unattended.at(0), true);
        store->cancel(store->profiles()[0]);
    }

    void deletingARunningJobRemovesItsLogOnlyAfterTheRunEnded() {
        auto store = makeStore();
        auto a = job("A");
        store->add(a);
        log->append("earlier line", a.id);
        log->waitIdle();
        QSignalSpy discarded(store.get(), &ProfileStore::runDiscarded);
        store->run(a);
        gate().waitStarted(1);
        store->deleteJob(a);
        QVERIFY(store->profiles().empty());
        QVERIFY(!store->isRunning(a.id));
        QVERIFY(discarded.wait(5000));
        log->waitIdle();
        QVERIFY(!std::filesystem::exists(log->fileOf(a.id)));
        QVERIFY(notified.empty());
    }

    // A cancelled run is still ending when its job is deleted; the last line it logs is dropped,
    // so no log of the deleted job stays behind.
    void cancelThenDeleteOfARunningJobLeavesNoLog() {
        std::atomic<bool> lateLineSent = false;
        ProfileStore::Options o;
        o.defaults = defaults.get();
        o.log = log.get();
        o.runJob = [this, &lateLineSent](const PushProfile& p, const PushRun& run) {
            auto result = gate().wait(run);
            log->append("==== DONE  '" + p.name + "'", p.id);  // as the engine ends a run
            lateLineSent = true;
            return result;
        };
        o.notify = [](const std::string&, const std::string&) {};
        ProfileStore store(o);
        auto a = job("A");
        store.add(a);
        QSignalSpy discarded(&store, &ProfileStore::runDiscarded);
        store.run(a);
        gate().waitStarted(1);
        store.cancel(a);
        store.deleteJob(a);
        QVERIFY(discarded.wait(5000));
        QVERIFY(lateLineSent);
        log->waitIdle();
        QVERIFY(!std::filesystem::exists(log->fileOf(a.id)));
    }

    // Saving hands the list to the defaults' writer: with the file's writes held up, the GUI
    // thread goes on, and the list reaches the file once let go, the last save last.
    void savingNeverWaitsForTheDisk() {
        auto store = makeStore();
        auto a = job("A");
        {
            test::HeldWrites held(defaults->path());
            store->add(a);
            store->cancel(a);
            auto renamed = store->profiles()[0];
            renamed.name = "A renamed";
            store->update(renamed);
            QVERIFY(!held.releasedByFailsafe());
            QVERIFY(!platform::Defaults(defaults->path()).contains(ProfileStore::key));
        }
        defaults->flush();
        const auto stored = platform::Defaults(defaults->path()).getString(ProfileStore::key);
        QVERIFY(stored);
        const auto decoded = decodeProfiles(*stored).profiles;
        QCOMPARE(decoded.size(), std::size_t(1));
        QCOMPARE(decoded[0].name, std::string("A renamed"));
        QCOMPARE(decoded[0].lastResult, std::optional<std::string>("Cancelled"));
    }

    // At its end the store stops the runs and waits for them only so long (here not at all); a
    // run that does not stop and a notification in flight are left to end on their own, and the
    // list saved before is on disk.
    void theEndOfTheStoreLeavesAStubbornRunAndANotificationInFlight() {
        struct Latch {
            std::mutex m;
            std::condition_variable c;
            bool open = false, entered = false, left = false, byFailsafe = false;
            void pass() {
                std::unique_lock l(m);
                entered = true;
                c.notify_all();
                // A store that waits for this would hang the test: let go after a long while.
                byFailsafe = !c.wait_for(l, std::chrono::seconds(20), [&] { return open; });
            }
            void leave() {
                std::lock_guard l(m);
                left = true;
                c.notify_all();
            }
            void waitFor(bool Latch::*flag) {
                std::unique_lock l(m);
                c.wait(l, [&] { return this->*flag; });
            }
            void release() {
                std::lock_guard l(m);
                open = true;
                c.notify_all();
            }
        };
        auto run = std::make_shared<Latch>();
        auto note = std::make_shared<Latch>();
        ProfileStore::Options o;
        o.defaults = defaults.get();
        o.log = log.get();
        o.quitWait = std::chrono::milliseconds(0);
        o.runJob = [run](const PushProfile& p, const PushRun&) -> std::string {
            if (p.name == "stubborn") {
                run->pass();  // never looks at its stop
                run->leave();
            }
            return "Pushed 1, overwritten 0, skipped 0  \u00b7  0s";
        };
        o.notify = [note](const std::string&, const std::string&) {
            note->pass();
            note->leave();
        };
        auto store = std::make_unique<ProfileStore>(o);
        auto stubborn = job("stubborn");
        auto quick = job("quick");
        store->add(stubborn);
        store->add(quick);
        store->run(stubborn);
        run->waitFor(&Latch::entered);
        QSignalSpy changed(store.get(), &ProfileStore::profilesChanged);
        store->run(quick);
        QVERIFY(changed.wait(5000));  // the quick run's result is recorded
        note->waitFor(&Latch::entered);
        store.reset();
        QVERIFY(!run->byFailsafe);
        QVERIFY(!note->byFailsafe);
        run->release();
        note->release();
        run->waitFor(&Latch::left);
        note->waitFor(&Latch::left);
        defaults->flush();
        const auto stored = platform::Defaults(defaults->path()).getString(ProfileStore::key);
        QVERIFY(stored);
        const auto decoded = decodeProfiles(*stored).profiles;
        QCOMPARE(decoded.size(), std::size_t(2));
        QCOMPARE(decoded[1].lastResult,
                 std::optional<std::string>("Pushed 1, overwritten 0, skipped 0  \u00b7  0s"));
    }

    void liveStatusTextsAreThrottledToFourASecond() {
        auto store = makeStore();
        const std::string id = "X";
        store->updateLiveStatus(id, "one");
        clockNow += std::chrono::milliseconds(249);
        store->updateLiveStatus(id, "two");
        QCOMPARE(store->liveStatus().value("X"), QString("one"));
        clockNow += std::chrono::milliseconds(1);
        store->updateLiveStatus(id, "three");
        QCOMPARE(store->liveStatus().value("X"), QString("three"));
    }

    void theSchedulerSwitchIsReadWithItsStoredType() {
        auto store = makeStore();
        auto a = job("A");
        a.schedule = PushProfile::Schedule::interval(60);
        auto manual = job("M");
        store->add(manual);
        store->add(a);
        defaults->setBool("schedulerEnabled", false);
        store->schedulerTick();
        QVERIFY(!store->isRunning(a.id));
        defaults->setString("schedulerEnabled", "false");
        store->schedulerTick();
        QVERIFY(store->isRunning(a.id));
        QVERIFY(!store->isRunning(manual.id));
        store->cancel(a);
        defaults->remove("schedulerEnabled");
        QSignalSpy discarded(store.get(), &ProfileStore::runDiscarded);
        QVERIFY(discarded.wait(5000));
        store->schedulerTick();
        QVERIFY(store->isRunning(a.id));
        store->cancel(a);
    }

    void aRunThroughThePushEngineBringsItsProgressAndResultBackToTheStore() {
        test::DriveEmulator em;
        test::TempDir source("source");
        std::filesystem::create_directories(source.path() / "Photos");
        test::writeText(source.path() / "Photos" / "a.jpg", "jpeg");
        PushEngine::Options engineOptions;
        engineOptions.makeClient = [&em](const std::string&) {
            return std::make_shared<kit::UnifiDriveClient>(em.baseURL() + "/", em.username(),
                                                           em.password(), "local", false);
        };
        engineOptions.log = log.get();
        auto engine = std::make_shared<PushEngine>(engineOptions);
        ProfileStore::Options o;
        o.defaults = defaults.get();
        o.log = log.get();
        o.runJob = [engine](const PushProfile& p, const PushRun& run) {
            return engine->push(p, run);
        };
        o.notify = [this](const std::string& name, const std::string& summary) {
            std::lock_guard lock(notifiedMutex);
            notified.emplace_back(name, summary);
        };
        ProfileStore store(o);
        auto a = job("Photos");
        a.sourcePaths = {(source.path() / "Photos").string()};
        store.add(a);
        QSignalSpy live(&store, &ProfileStore::liveStatusChanged);
        QSignalSpy finished(&store, &ProfileStore::runFinished);
        store.run(a);
        QVERIFY(finished.wait(20000));
        const auto result = store.profiles()[0].lastResult.value_or("");
        QVERIFY2(result.starts_with("Pushed 1, overwritten 0, skipped 0 (4 bytes)"),
                 result.c_str());
        QVERIFY(live.count() >= 2);  // set when the run starts, cleared when it ends
        QVERIFY(store.liveStatus().isEmpty());
        QCOMPARE(test::readText(em.drivePath("Media") / "Photos" / "a.jpg"), std::string("jpeg"));
        QCOMPARE(notified.size(), std::size_t(1));
        QCOMPARE(notified[0].second, result);
    }
};

QTEST_GUILESS_MAIN(ProfileStoreTest)
#include "ProfileStoreTest.moc"
