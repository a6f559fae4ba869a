// The sync window offscreen over a real job store with a scripted run: the empty states, the job
// list's actions, the rows' forms, the job editor's controls, its share listings against a scripted
// device (failed, missing share, device changed, closed while listing), the local chooser, and the
// one sync window of the application. Each state is rendered to a PNG.
#include <QApplication>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QFileSystemModel>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTest>
#include <QTimeEdit>
#include <QToolButton>
#include <QTreeView>
#include <condition_variable>
#include <fstream>
#include <mutex>

#include "app/sync/ProfileStore.h"
#include "app/sync/engine/SyncLog.h"
#include "app/transfers/DriveStore.h"
#include "app/window/chrome/Palette.h"
#include "app/window/chrome/PaneChrome.h"
#include "app/window/chrome/Symbols.h"
#include "app/window/main/MainWindow.h"
#include "app/window/shell/TarnwickApp.h"
#include "app/window/sync/ProfileEditor.h"
#include "app/window/sync/ProfileRow.h"
#include "app/window/sync/SyncView.h"
#include "kit/UnifiDriveClient.h"
#include "platform/Defaults.h"
#include "tests/guithread/WorkerSettle.h"
#include "tests/support/DriveEmulator.h"
#include "tests/support/TestEnv.h"
#include "tests/support/UtcTime.h"
#include "tests/sync/RunGate.h"
#include "tests/transfers/FakeDevice.h"
#include "tests/window/Screens.h"
#include "tests/window/ShellRig.h"

using namespace tarnwick;
using namespace tarnwick::app;
using namespace tarnwick::app::window;

namespace {

using test::utc;

// The id is what ties a job to its device: job() stores "S1", and SyncRig saves the fake device
// under this connection.
const kit::ServerConnection homeNAS{"S1", "Home NAS", "https://a", "u", false};
const kit::ServerConnection officeNAS{"S2", "Office NAS", "https://b", "u", false};

// A job store over a folder of its own, its runs held by the gate, and a view of it.
struct SyncRig {
    // The order of the members matters. The defaults and the log lie in this folder, the log
    // points to the defaults, and the store uses both as well as the gate. Members are destroyed
    // in reverse order, so the folder goes last.
    test::TempDir dir{"sync-window"};
    platform::Defaults defaults{dir.path() / "defaults.json"};
    SyncLog log{SyncLog::Options{dir.path() / "jobs", &defaults}};
    std::shared_ptr<test::FakeSavedDevices> devices = std::make_shared<test::FakeSavedDevices>();
    std::shared_ptr<test::FakeDevice> nas = std::make_shared<test::FakeDevice>();
    std::shared_ptr<test::FakeDevice> office = std::make_shared<test::FakeDevice>();
    test::RunGate gate;
    // 12:00 in Berlin. The store and the view read this one value through their clocks, so the
    // expected times of the rows can be written out as fixed text.
    SystemTime now = utc(2024, 1, 15, 11, 0);
    std::unique_ptr<ProfileStore> store;

    SyncRig() {
        ProfileStore::Options o;
        o.defaults = &defaults;
        o.log = &log;
        // A run blocks in the gate until the test releases it with a result text or the run is
        // stopped. This lets a test look at a running job for as long as it needs. The function
        // captures this, so a rig must stay where it was made.
        o.runJob = [this](const PushProfile&, const PushRun& run) { return gate.wait(run); };
        o.notify = [](const std::string&, const std::string&) {};
        o.clock = [this] { return now; };
        o.timeZone = "Europe/Berlin";
        store = std::make_unique<ProfileStore>(o);
    }
    // Listings still waiting are answered first, so that no worker stays held in a device. Then
    // the deferred work runs, and only after that does the store go, while the gate, log and
    // defaults it uses still exist.
    ~SyncRig() {
        nas->answerAll();
        office->answerAll();
        test::drainDeferredWork();
        store.reset();
    }
    // Kept out of the constructor because some tests need a rig without a saved device. "Media" is
    // given before "backup" so that the sorted order differs from the device's own.
    void saveDevices() {
        nas->setShares({{"D1", "Media"}, {"D2", "backup"}});
        office->setShares({{"D3", "Archive"}});
        devices->save(homeNAS, nas);
        devices->save(officeNAS, office);
    }
    // The view gets plain pointers to the store and the log, so a test must declare its view after
    // the rig. Then the view is destroyed first.
    SyncView::Options options() {
        return {
            .profiles = store.get(),
            .log = &log,
            .sources = {
                .devices = devices,
                .smbShares =
                    [] {
                        // The ids X here and Z below are the ones used in the tags "smb:X" and
                        // "sftp:Z" and in the jobs with such a source.
                        return std::vector<SMBConnection>{{.id = "X", .name = "Docs", .host = "h"}};
                    },
                .sftpServers =
                    [] {
                        return std::vector<SFTPConnection>{{.id = "Z", .name = "box", .host = "h"}};
                    }},
            .clock = [this] { return now; },
            .timeZone = "Europe/Berlin",
            .locale = QLocale(QLocale::English, QLocale::UnitedStates)};
    }
    // The editor gets both devices by name even if saveDevices was not called; the share listing,
    // however, goes through the rig's device store. The job counts as an existing one here, so the
    // title is the one for editing.
    ProfileEditor::Options editorOptions(PushProfile job) {
        return {.profile = std::move(job),
                .isNew = false,
                .servers = {homeNAS, officeNAS},
                .sources = options().sources};
    }
};

// A job that can be saved: its share "Media" is among those that saveDevices gives to S1. The name
// is part of the source path, so jobs with different names have different sources.
PushProfile job(const std::string& name) {
    PushProfile p = PushProfile::make();
    p.name = name;
    p.serverID = "S1";
    p.serverName = "Home NAS";
    p.driveName = "Media";
    p.remoteDir = "/Backups";
    p.sourcePaths = {"/home/u/" + name};
    return p;
}

QStringList names(const ProfileStore& store) {
    QStringList out;
    for (const auto& p : store.profiles()) {
        out << QString::fromStdString(p.name);
    }
    return out;
}

QStringList itemTexts(const QComboBox* box) {
    QStringList out;
    for (int i = 0; i < box->count(); ++i) {
        out << box->itemText(i);
    }
    return out;
}

// The texts are in menu order, and the tests trigger actions by the same positions. A separator
// would add an empty text and shift the positions after it.
QStringList menuTexts(QMenu* menu) {
    QStringList out;
    for (auto* action : menu->actions()) {
        out << action->text();
    }
    return out;
}

void openView(SyncView& view) {
    // The spy must exist before the view is shown, or an early signal would be missed. The count
    // is checked before waiting because wait() sees only signals that arrive after it was called.
    QSignalSpy loaded(&view, &SyncView::serversLoaded);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    QVERIFY(loaded.count() > 0 || loaded.wait(5000));
}

}  // namespace

// Every test builds its own SyncRig, so no jobs or folders pass from one to the next. Results from
// workers reach the widgets only when events are processed, so the tests wait with QTRY or a
// signal spy. Checks that follow an action without a wait also state that the effect is immediate.
class SyncWindowTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { applyDarkLook(*qApp); }
    // Qt Test calls this after each test, when its windows and its rig are gone, so that work they
    // left in the queue does not run during the next test.
    void cleanup() { test::drainDeferredWork(); }

    void emptyWithoutADevice() {
        SyncRig rig;
        SyncView view(rig.options());
        openView(view);
        QCOMPARE(view.size(), QSize(620, 460));
        QCOMPARE(view.minimumSize(), QSize(600, 400));
        QCOMPARE(view.windowTitle(), QStringLiteral("Sync"));
        QVERIFY(view.showsEmptyState());
        QCOMPARE(view.emptyTitle()->text(), QStringLiteral("No Sync Jobs"));
        QCOMPARE(view.emptyText()->text(),
                 QStringLiteral("Add a NAS connection first, then create a one-way sync job."));
        // isVisibleTo asks whether the button would show if the view did, so the answer does not
        // depend on the state of the window itself.
        QVERIFY(!view.emptyNewButton()->isVisibleTo(&view));
        QVERIFY(!view.newButton()->isEnabled());
        // The logs need no device. Opened from here, outside any row, the log view shows the
        // merged log and not that of one job.
        QVERIFY(view.logsButton()->isEnabled());
        test::saveScreen(view, "sync-empty-no-device");
        QTest::mouseClick(view.logsButton(), Qt::LeftButton);
        QVERIFY(view.logView());
        QVERIFY(view.logView()->current().isMerged());
        view.logView()->close();
        // Closing removes the log view by way of the event loop, so the pointer turns null only a
        // little later.
        QTRY_VERIFY(!view.logView());
        QCOMPARE(symbols::missing(), QStringList());
    }

    void emptyWithADeviceOpensTheEditor() {
        SyncRig rig;
        rig.saveDevices();
        SyncView view(rig.options());
        openView(view);
        QVERIFY(view.showsEmptyState());
        QVERIFY(view.emptyText()->text().startsWith("Sync a local folder to a NAS share"));
        QVERIFY(view.emptyNewButton()->isVisibleTo(&view));
        QVERIFY(view.newButton()->isEnabled());
        test::saveScreen(view, "sync-empty");

        QTest::mouseClick(view.emptyNewButton(), Qt::LeftButton);
        QVERIFY(view.editor());
        auto* editor = view.editor();
        QCOMPARE(editor->titleLabel()->text(), QStringLiteral("New Sync Job"));
        QCOMPARE(editor->state().profile.serverID, std::string("S1"));
        // The new job gets the first share (in listing order) once the list arrives.
        QTRY_COMPARE(editor->state().profile.driveName, std::string("backup"));
        // The order ignores case. A plain comparison of characters would put "Media" first,
        // because capitals come before small letters.
        QCOMPARE(itemTexts(editor->shareChoice()), (QStringList{"backup", "Media"}));
        // The job now has a name, a device and a share, but a local source without a path keeps
        // Save off.
        QVERIFY(!editor->saveButton()->isEnabled());
        QVERIFY(editor->noSourceLabel()->isVisibleTo(editor));
        test::saveScreen(*editor, "sync-editor-new");
        QTest::mouseClick(editor->cancelButton(), Qt::LeftButton);
        QTRY_VERIFY(!view.editor());
        // Opening the editor for a new job stores nothing; only saving does.
        QVERIFY(rig.store->profiles().empty());
    }

    void jobListActions() {
        SyncRig rig;
        rig.saveDevices();
        rig.store->add(job("A"));
        rig.store->add(job("B"));
        SyncView view(rig.options());
        openView(view);
        QCOMPARE(view.rows().size(), 2);
        QCOMPARE(view.rows()[0]->nameLabel()->text(), QStringLiteral("A"));

        // Edit keeps the place; the store replaces the job with the same id.
        QTest::mouseClick(view.rows()[0]->editButton(), Qt::LeftButton);
        QVERIFY(view.editor());
        QCOMPARE(view.editor()->titleLabel()->text(), QStringLiteral("Edit Sync Job"));
        QVERIFY(QTest::qWaitFor([&] { return !view.editor()->state().loadingShares; }));
        // Without the selection the typed text would be added to the old name and give "AA2".
        view.editor()->nameField()->selectAll();
        QTest::keyClicks(view.editor()->nameField(), "A2");
        QTest::mouseClick(view.editor()->saveButton(), Qt::LeftButton);
        QTRY_VERIFY(!view.editor());
        QCOMPARE(names(*rig.store), (QStringList{"A2", "B"}));
        QCOMPARE(view.rows()[0]->nameLabel()->text(), QStringLiteral("A2"));

        // A duplicate cancelled adds nothing; saved, it is appended.
        QTest::mouseClick(view.rows()[1]->duplicateButton(), Qt::LeftButton);
        // A duplicate is opened as a new job, with the title for one, and it is not in the store
        // until it is saved.
        QCOMPARE(view.editor()->titleLabel()->text(), QStringLiteral("New Sync Job"));
        QCOMPARE(view.editor()->nameField()->text(), QStringLiteral("B copy"));
        QTest::mouseClick(view.editor()->cancelButton(), Qt::LeftButton);
        QTRY_VERIFY(!view.editor());
        QCOMPARE(names(*rig.store), (QStringList{"A2", "B"}));
        // Here the view's method is called directly, with the job taken from the store, where the
        // test above used the row's button.
        view.duplicateJob(rig.store->profiles()[1]);
        QVERIFY(QTest::qWaitFor([&] { return !view.editor()->state().loadingShares; }));
        view.editor()->save();
        QTRY_VERIFY(!view.editor());
        QCOMPARE(names(*rig.store), (QStringList{"A2", "B", "B copy"}));
        QVERIFY(rig.store->profiles()[2].id != rig.store->profiles()[1].id);

        // "New" opened and cancelled leaves the store as it was.
        QTest::mouseClick(view.newButton(), Qt::LeftButton);
        QCOMPARE(view.editor()->state().profile.name, std::string("New Sync Job"));
        // Escape must do the same as Cancel.
        QTest::keyClick(view.editor(), Qt::Key_Escape);
        QTRY_VERIFY(!view.editor());
        QCOMPARE(rig.store->profiles().size(), std::size_t(3));

        // A save whose job is no longer stored appends it.
        auto gone = job("Gone");
        // The id of this job is not in the store, so there is nothing to replace. The edited job
        // is appended and not dropped.
        view.saveEdited(gone);
        QCOMPARE(names(*rig.store).back(), QStringLiteral("Gone"));

        // Delete asks nothing; the row goes at once. A row's "Show Log" opens its job's log.
        std::unique_ptr<QMenu> menu(view.rows()[1]->makeContextMenu(nullptr));
        menu->actions()[0]->trigger();
        QVERIFY(view.logView());
        QCOMPARE(view.logView()->current(), LogSelection::ofJob(rig.store->profiles()[1].id));
        // The spy can be set up after the log view was opened because no events have been
        // processed since; the count covers a signal that came in the meantime.
        QSignalSpy logLoaded(view.logView(), &SyncLogView::loaded);
        QVERIFY(logLoaded.count() > 0 || logLoaded.wait(5000));
        test::saveScreen(*view.logView(), "sync-job-log");
        view.logView()->close();
        QTRY_VERIFY(!view.logView());
        QTest::mouseClick(view.rows()[1]->deleteButton(), Qt::LeftButton);
        // The deleted row was the second one, "B". The remaining jobs keep their order.
        QCOMPARE(names(*rig.store), (QStringList{"A2", "B copy", "Gone"}));
        QCOMPARE(view.rows().size(), 3);
    }

    void rowsShowTheirResultsAndTheRunningForm() {
        SyncRig rig;
        auto ok = job("Photos");
        ok.schedule = PushProfile::Schedule::interval(60);
        // The last run was at 11:30 in Berlin, so with an interval of 60 minutes the next one is
        // at 12:30.
        ok.lastRun = referenceSeconds(rig.now - std::chrono::minutes(30));
        ok.lastResult = "Pushed 3, overwritten 1, skipped 2  \u00b7  4s";
        ok.pruneOrphans = true;
        auto failed = job("Music");
        failed.schedule = PushProfile::Schedule::daily(9, 0);
        // 30 hours before noon is 06:00 on the day before. Today's 09:00 has passed since then
        // without a run, so this row must say that it is due.
        failed.lastRun = referenceSeconds(rig.now - std::chrono::hours(30));
        failed.lastResult = "Error: the share Media was not found";
        failed.smbShareID = "X";
        failed.smbShareName = "Docs";
        failed.smbPath = "Scans";
        auto stopped = job("Films");
        // A result without a time of the last run: the row still gets its colour, but it has no
        // text for the last run.
        stopped.lastResult = "Cancelled";
        stopped.sftpServerID = "Z";
        stopped.sftpServerName = "box";
        stopped.policy = PushProfile::Policy::addMissingOnly;
        for (const auto& p : {ok, failed, stopped}) {
            rig.store->add(p);
        }
        SyncView view(rig.options());
        openView(view);
        const auto rows = view.rows();
        QCOMPARE(rows.size(), 3);
        QCOMPARE(rows[0]->destinationLabel()->text(),
                 QStringLiteral("1 source  \u2192  Home NAS \u00b7 Media:/Backups"));
        // The first three details are compared exactly. The last one ends in a time whose space
        // before PM differs between locale data, so only its beginning is checked.
        QCOMPARE(rows[0]->detailTexts().mid(0, 3),
                 (QStringList{"Every 1 h", "Overwrite if local is newer", "Prunes deletions"}));
        QVERIFY(rows[0]->detailTexts().last().startsWith("Next Jan 15, 2024, 12:30"));
        QCOMPARE(rows[0]->statusColor(), Color::success());
        QVERIFY(rows[0]->lastRunText()->startsWith("Jan 15, 2024, 11:30"));
        QCOMPARE(rows[1]->destinationLabel()->text(),
                 QStringLiteral("SMB Docs/Scans  \u2192  Home NAS \u00b7 Media:/Backups"));
        QCOMPARE(rows[1]->detailTexts().last(), QStringLiteral("Due now"));
        QCOMPARE(rows[1]->statusColor(), tone::red());
        QCOMPARE(rows[2]->statusColor(), tone::secondary());
        // A manual job has no next run, so its details end with the policy.
        QCOMPARE(rows[2]->detailTexts(),
                 (QStringList{"Manual only", "Add missing only (never overwrite)"}));
        QVERIFY(!rows[2]->lastRunText());
        for (auto* row : rows) {
            // A row that is not running has a run button and neither a stop button nor a progress
            // indicator. The running form further down is the exact opposite.
            QVERIFY(row->runButton() && !row->stopButton() && !row->progressIndicator());
            QCOMPARE(row->runButton()->toolTip(), QStringLiteral("Run now"));
            QCOMPARE(row->editButton()->toolTip(), QStringLiteral("Edit"));
            QCOMPARE(row->duplicateButton()->toolTip(),
                     QStringLiteral("Duplicate (opens the copy in the editor)"));
            QCOMPARE(row->deleteButton()->toolTip(), QStringLiteral("Delete"));
        }
        std::unique_ptr<QMenu> menu(rows[0]->makeContextMenu(nullptr));
        QCOMPARE(menuTexts(menu.get()), (QStringList{"Show Log", "Duplicate", "Run Now"}));
        test::saveScreen(view, "sync-rows");

        // Running: the live text, a progress indicator and the red stop button.
        QTest::mouseClick(view.rows()[0]->runButton(), Qt::LeftButton);
        // The run starts on another thread. Waiting for it here makes sure that the gate holds it
        // while the running form is checked.
        rig.gate.waitStarted(1);
        // The row is fetched again because the list may have changed when the run began.
        auto* running = view.rows()[0];
        QVERIFY(running->running());
        QCOMPARE(running->statusText(), std::optional<QString>("Starting\u2026"));
        QCOMPARE(running->statusColor(), Color::accent());
        QVERIFY(running->stopButton() && running->progressIndicator() && !running->runButton());
        QCOMPARE(running->stopButton()->toolTip(), QStringLiteral("Stop this sync"));
        QVERIFY(!running->detailTexts().last().startsWith("Next"));
        // A running job can still be edited and deleted.
        QVERIFY(running->editButton()->isEnabled() && running->deleteButton()->isEnabled());
        menu.reset(running->makeContextMenu(nullptr));
        QCOMPARE(menuTexts(menu.get()), (QStringList{"Show Log", "Duplicate", "Stop"}));
        test::saveScreen(view, "sync-running");

        // A duplicate of the running job does not show as running.
        view.saveEdited(SyncView::duplicateOf(rig.store->profiles()[0]));
        QVERIFY(!view.rows()[3]->running());

        // Set up before the release, since the run may end at any moment after it. The text given
        // to release becomes the result of the run.
        QSignalSpy finished(rig.store.get(), &ProfileStore::runFinished);
        rig.gate.release("Pushed 5, overwritten 0, skipped 0  \u00b7  1s");
        QVERIFY(finished.wait(5000));
        auto* done = view.rows()[0];
        QVERIFY(!done->running() && done->runButton());
        QCOMPARE(done->statusText(), std::optional<QString>("Pushed 5, overwritten 0, skipped 0  "
                                                            "\u00b7  1s"));
        QCOMPARE(done->statusColor(), Color::success());

        // Stop records "Cancelled", shown in the secondary colour.
        view.runJob(rig.store->profiles()[1]);
        // The gate counts all runs started on this rig. The run of "Photos" was the first, so this
        // one is number two.
        rig.gate.waitStarted(2);
        QTest::mouseClick(view.rows()[1]->stopButton(), Qt::LeftButton);
        // There is no wait after the click: the row must show the result at once, without the run
        // having to return first.
        QCOMPARE(view.rows()[1]->statusText(), std::optional<QString>("Cancelled"));
        QCOMPARE(view.rows()[1]->statusColor(), tone::secondary());
        test::saveScreen(view, "sync-after-runs");
    }

    // Live reports come up to four times a second while a job runs: a click whose press and
    // release straddle one still lands on its button, and a row's open menu stays open.
    void clicksAndMenusOutliveLiveReports() {
        // find picks the button from the row of the running job or from that of the idle one, and
        // landed tells by its effect whether the click arrived. The text names the case in a
        // failure and is checked against the tooltip.
        struct Case {
            const char* button;
            std::function<QToolButton*(ProfileRow& running, ProfileRow& idle)> find;
            std::function<bool(SyncRig&, SyncView&, const std::string& running,
                               const std::string& idle)>
                landed;
        };
        const std::vector<Case> cases{
            {"Stop this sync", [](ProfileRow& r, ProfileRow&) { return r.stopButton(); },
             [](SyncRig& rig, SyncView&, const std::string& running, const std::string&) {
                 return !rig.store->liveStatus().contains(QString::fromStdString(running));
             }},
            {"Run now", [](ProfileRow&, ProfileRow& i) { return i.runButton(); },
             [](SyncRig& rig, SyncView&, const std::string&, const std::string& idle) {
                 return rig.store->liveStatus().contains(QString::fromStdString(idle));
             }},
            {"Edit", [](ProfileRow&, ProfileRow& i) { return i.editButton(); },
             [](SyncRig&, SyncView& view, const std::string&, const std::string&) {
                 return view.editor() && view.editor()->nameField()->text() == "B";
             }},
            {"Duplicate", [](ProfileRow&, ProfileRow& i) { return i.duplicateButton(); },
             [](SyncRig&, SyncView& view, const std::string&, const std::string&) {
                 return view.editor() && view.editor()->nameField()->text() == "B copy";
             }},
            {"Delete", [](ProfileRow&, ProfileRow& i) { return i.deleteButton(); },
             [](SyncRig& rig, SyncView&, const std::string&, const std::string&) {
                 return names(*rig.store) == QStringList{"A"};
             }},
        };
        // One report: every running job's text changes; what the event loop would do next runs.
        int reports = 0;
        // The counter goes into the text, so every report differs from the one before and the rows
        // really have something to update. Only jobs that already have a live status get a text,
        // so a report starts nothing.
        const auto report = [&reports](SyncRig& rig) {
            auto status = rig.store->liveStatus();
            ++reports;
            for (auto& text : status) {
                text = QStringLiteral("Copied %1 of 500 files\u2026").arg(reports);
            }
            rig.store->setLiveStatus(status);
            QCoreApplication::processEvents();
            // A bare processEvents() leaves out deferred deletions. They are run here so that a
            // row replaced on a report is really gone, as it would be in a running application.
            // Otherwise the old button could still take the release.
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        };
        // Each case gets a new rig, because stopping, starting or deleting a job would change the
        // rows for the next one.
        for (const auto& c : cases) {
            SyncRig rig;
            rig.saveDevices();
            rig.store->add(job("A"));
            rig.store->add(job("B"));
            const std::string running = rig.store->profiles()[0].id;
            const std::string idle = rig.store->profiles()[1].id;
            SyncView view(rig.options());
            openView(view);
            view.runJob(rig.store->profiles()[0]);
            rig.gate.waitStarted(1);
            report(rig);
            QToolButton* button = c.find(*view.rows()[0], *view.rows()[1]);
            QVERIFY2(button && button->isVisible(), c.button);
            // Nine characters are enough to tell the buttons apart and are just the length of
            // "Duplicate", whose tooltip goes on with an explanation.
            QCOMPARE(button->toolTip().left(9), QString::fromUtf8(c.button).left(9));
            // The position is taken before the press and used again for the release, as a hand
            // that does not move would do. It is in the view's coordinates because the events go
            // to the window.
            const QPoint at = button->mapTo(&view, button->rect().center());
            // The event goes to the window and not to the button, so Qt itself finds the widget
            // under the pointer. If a report had replaced the button, the release would reach
            // another widget and no click would happen.
            QTest::mousePress(view.windowHandle(), Qt::LeftButton, {}, at);
            report(rig);
            report(rig);
            QTest::mouseRelease(view.windowHandle(), Qt::LeftButton, {}, at);
            QVERIFY2(c.landed(rig, view, running, idle), c.button);
            if (view.editor()) {
                // Edit and Duplicate leave an editor open. It is closed, and its removal awaited,
                // before the view and the rig are destroyed.
                view.editor()->close();
                QTRY_VERIFY(!view.editor());
            }
        }

        // The menu of a row, opened with a right click, outlives the reports; its entries act.
        SyncRig rig;
        rig.saveDevices();
        rig.store->add(job("A"));
        rig.store->add(job("B"));
        SyncView view(rig.options());
        openView(view);
        view.runJob(rig.store->profiles()[0]);
        rig.gate.waitStarted(1);
        report(rig);
        ProfileRow* row = view.rows()[0];
        const QPoint inRow = row->rect().center();
        // A hand-made event of the kind a right click gives, with the position both in the row and
        // on the screen. sendEvent returns while the menu is still open, so the reports below
        // arrive with it on the screen.
        QContextMenuEvent click(QContextMenuEvent::Mouse, inRow, row->mapToGlobal(inRow));
        QApplication::sendEvent(row, &click);
        // The QPointer turns null if the menu is deleted, so the checks after the reports can tell
        // a closed menu from one that is gone.
        QPointer<QMenu> menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        QVERIFY(menu);
        QCOMPARE(menuTexts(menu), (QStringList{"Show Log", "Duplicate", "Stop"}));
        for (int i = 0; i < 4; ++i) {
            report(rig);
        }
        QVERIFY(menu);
        QVERIFY(menu->isVisible());
        // The row must be the same object as before, not a new one that looks alike. The menu and
        // a pressed button depend on that.
        QCOMPARE(view.rows()[0], row);
        // The counter runs on from the cases above, so the text is built from its present value:
        // the row shows the last report and not an earlier one.
        QCOMPARE(
            row->statusText(),
            std::optional<QString>(QStringLiteral("Copied %1 of 500 files\u2026").arg(reports)));
        test::saveScreen(view, "sync-running-after-reports");
        // The menu is a window of its own and not part of the view's picture. saveScreen returns
        // the path it wrote, and the picture of the menu then replaces that file.
        menu->grab().save(test::saveScreen(view, "sync-running-menu"));
        // The third entry is "Stop", as checked when the menu opened. It must still act on its job
        // after all the reports.
        menu->actions()[2]->trigger();
        QVERIFY(!rig.store->liveStatus().contains(QString::fromStdString(row->profile().id)));
        menu->close();
    }

    void editorOpensAnExistingJob() {
        SyncRig rig;
        rig.saveDevices();
        // job() also sets a local path, which this SMB job carries along unused until the source
        // is switched to this computer below.
        auto p = job("Scans");
        p.smbShareID = "X";
        p.smbShareName = "Docs";
        p.smbPath = "Scans/2024";
        p.policy = PushProfile::Policy::sizeDiffers;
        p.pruneOrphans = true;
        p.schedule = PushProfile::Schedule::interval(90);
        ProfileEditor editor(rig.editorOptions(p));
        QSignalSpy sources(&editor, &ProfileEditor::sourcesLoaded);
        editor.show();
        QVERIFY(QTest::qWaitForWindowExposed(&editor));
        QVERIFY(sources.count() > 0 || sources.wait(5000));
        // The saved sources and the shares of the device are loaded separately, so having one does
        // not mean having the other.
        QTRY_VERIFY(!editor.state().loadingShares);
        QCOMPARE(editor.size(), QSize(560, 620));
        QCOMPARE(editor.titleLabel()->text(), QStringLiteral("Edit Sync Job"));
        QCOMPARE(editor.nameField()->text(), QStringLiteral("Scans"));
        QCOMPARE(itemTexts(editor.sourceChoice()),
                 (QStringList{"This Computer", "SMB: Docs", "SFTP: box"}));
        QCOMPARE(editor.sourceChoice()->currentText(), QStringLiteral("SMB: Docs"));
        QCOMPARE(editor.sourceCaptionLabel()->text(),
                 QStringLiteral("Source on SMB share \u00b7 read-only, never modified"));
        // The job stores the path without a leading slash; the label adds one.
        QCOMPARE(editor.sourceFolderLabel()->text(), QStringLiteral("/Scans/2024"));
        QVERIFY(editor.sourceBrowseButton()->isEnabled());
        QVERIFY(!editor.addSourcesButton()->isVisibleTo(&editor));
        QCOMPARE(itemTexts(editor.serverChoice()), (QStringList{"Home NAS", "Office NAS"}));
        QCOMPARE(editor.serverChoice()->currentText(), QStringLiteral("Home NAS"));
        QCOMPARE(editor.shareChoice()->currentText(), QStringLiteral("Media"));
        QVERIFY(!editor.shareNoticeLabel()->isVisibleTo(&editor));
        QCOMPARE(editor.remoteFolderLabel()->text(), QStringLiteral("/Backups"));
        QVERIFY(editor.remoteBrowseButton()->isEnabled());
        QVERIFY(editor.policyButton(PushProfile::Policy::sizeDiffers)->isChecked());
        QVERIFY(editor.pruneSwitch()->isChecked());
        // How far the cleanup reaches depends on the source. With an SMB source it covers the
        // whole destination folder; after the switch to local paths below, the caption limits it
        // to the folders the job copied.
        QVERIFY(editor.pruneCaption()->text().contains("The whole destination folder"));
        QVERIFY(editor.schedKindButton(SchedKind::interval)->isChecked());
        // The stored 90 minutes are shown in whole hours, so the label says 1 hour while the job
        // still holds 90.
        QCOMPARE(editor.hoursLabel()->text(), QStringLiteral("Every 1 hour"));
        QVERIFY(editor.hoursStepper()->isVisibleTo(&editor));
        QVERIFY(!editor.timePicker()->isVisibleTo(&editor));
        QVERIFY(editor.saveButton()->isEnabled());
        test::saveScreen(editor, "sync-editor-smb");

        // Switching to this computer keeps the local path; Daily shows 02:00.
        editor.selectSource("local");
        QVERIFY(editor.addSourcesButton()->isVisibleTo(&editor));
        QCOMPARE(editor.sourcePathLabels().size(), 1);
        QCOMPARE(editor.sourcePathLabels()[0]->text(), QStringLiteral("/home/u/Scans"));
        QVERIFY(editor.pruneCaption()->text().contains("inside this job's copied folders"));
        QTest::mouseClick(editor.schedKindButton(SchedKind::daily), Qt::LeftButton);
        QVERIFY(editor.timePicker()->isVisibleTo(&editor));
        QCOMPARE(editor.timePicker()->time(), QTime(2, 0));
        test::saveScreen(editor, "sync-editor-local-daily");
        // This was the only path, so the hint for an empty list appears and Save goes off at once.
        QTest::mouseClick(editor.sourceRemoveButtons()[0], Qt::LeftButton);
        QVERIFY(editor.noSourceLabel()->isVisibleTo(&editor));
        QVERIFY(!editor.saveButton()->isEnabled());

        // The untouched 90 minutes stay 90 when saved as they were.
        ProfileEditor again(rig.editorOptions(p));
        QSignalSpy saved(&again, &ProfileEditor::saved);
        QTRY_VERIFY(!again.state().loadingShares);
        QTest::mouseClick(again.saveButton(), Qt::LeftButton);
        QCOMPARE(saved.count(), 1);
        // The first argument of the first signal: the editor hands the job out with the signal and
        // does not write it to the store itself.
        const auto out = saved[0][0].value<PushProfile>();
        QVERIFY(out.schedule == PushProfile::Schedule::interval(90));
        QCOMPARE(out.smbPath, p.smbPath);
    }

    // The schedule switch: the chosen segment is drawn unlike the others, whichever it is.
    void theScheduleSwitchShowsItsChoice() {
        SyncRig rig;
        // No device has been saved in this rig. The listing must still come to an end, and the
        // schedule can be changed regardless.
        ProfileEditor editor(rig.editorOptions(job("A")));
        editor.show();
        QVERIFY(QTest::qWaitForWindowExposed(&editor));
        QTRY_VERIFY(!editor.state().loadingShares);
        // The fill of a segment beside its text.
        const auto fill = [](QToolButton* button) {
            const QImage image = button->grab().toImage();
            return image.pixelColor(image.width() / 10, image.height() / 2);
        };
        // Adds up the differences of the three colour channels: 0 for equal colours, 765 for black
        // against white.
        const auto apart = [](const QColor& a, const QColor& b) {
            return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) +
                   std::abs(a.blue() - b.blue());
        };
        for (const auto kind : allSchedKinds) {
            auto* chosen = editor.schedKindButton(kind);
            QTest::mouseClick(chosen, Qt::LeftButton);
            QVERIFY(chosen->isChecked());
            QList<QColor> others;
            // Collects the fills of the two segments that are not chosen; the checks below use
            // both.
            for (const auto other : allSchedKinds) {
                if (other != kind) {
                    others << fill(editor.schedKindButton(other));
                }
            }
            const QString name = schedKindLabel(kind);
            // The two others must look alike within 10, while the chosen one must stand out by
            // more than 60. The gap between the limits keeps small differences in drawing from
            // deciding the result.
            QVERIFY2(apart(others[0], others[1]) < 10, qPrintable(name));
            QVERIFY2(apart(fill(chosen), others[0]) > 60, qPrintable(name));
            auto* row = chosen->parentWidget();
            const QRect first = editor.schedKindButton(SchedKind::manual)->geometry();
            const QRect last = editor.schedKindButton(SchedKind::daily)->geometry();
            // One picture per choice: the file written for the whole editor is replaced by a
            // cut-out that spans the first to the last segment with 4 pixels around it.
            const QString file = test::saveScreen(editor, "sync-editor-schedule-" + name.toLower());
            row->grab(first.united(last).adjusted(-4, -4, 4, 4)).save(file);
        }
    }

    // A failed listing keeps the share and allows Save; a share the device does not list is
    // shown as missing and holds Save back until one is chosen.
    void editorShareListingFailedOrMissing() {
        SyncRig rig;
        rig.saveDevices();
        // Makes the listing on this device throw. The text of the exception must come through to
        // the notice. Passing a null pointer further down ends the failing.
        rig.nas->setFailing("listDrives",
                            std::make_exception_ptr(std::runtime_error("no route to host")));
        ProfileEditor failed(rig.editorOptions(job("A")));
        failed.show();
        QVERIFY(QTest::qWaitForWindowExposed(&failed));
        QTRY_VERIFY(!failed.state().loadingShares);
        QCOMPARE(failed.state().profile.driveName, std::string("Media"));
        QCOMPARE(failed.shareChoice()->currentText(), QStringLiteral("Media"));
        QVERIFY(failed.shareNoticeLabel()->isVisibleTo(&failed));
        QVERIFY(failed.shareNoticeLabel()->text().contains("no route to host"));
        QVERIFY(failed.saveButton()->isEnabled());
        test::saveScreen(failed, "sync-editor-shares-failed");

        rig.nas->setFailing("listDrives", nullptr);
        auto p = job("B");
        // The device lists only "Media" and "backup", so this name cannot be found.
        p.driveName = "Renamed";
        ProfileEditor missing(rig.editorOptions(p));
        missing.show();
        QVERIFY(QTest::qWaitForWindowExposed(&missing));
        QTRY_VERIFY(!missing.state().loadingShares);
        QCOMPARE(missing.state().profile.driveName, std::string("Renamed"));
        QCOMPARE(itemTexts(missing.shareChoice()),
                 (QStringList{"Renamed (missing)", "backup", "Media"}));
        QVERIFY(missing.shareNoticeLabel()->text().contains("Renamed"));
        QVERIFY(!missing.saveButton()->isEnabled());
        // There is no folder to browse on a share that the device does not have.
        QVERIFY(!missing.remoteBrowseButton()->isEnabled());
        test::saveScreen(missing, "sync-editor-share-missing");
        missing.shareChoice()->setCurrentIndex(2);
        // Setting the index from code does not emit activated(), which Qt sends only for a choice
        // by the user. The test emits it by hand so that the editor reacts. Index 2 is "Media",
        // since the missing share takes index 0.
        emit missing.shareChoice()->activated(2);
        QCOMPARE(missing.state().profile.driveName, std::string("Media"));
        QVERIFY(missing.saveButton()->isEnabled());
        QVERIFY(!missing.shareNoticeLabel()->isVisibleTo(&missing));
    }

    // The first device's listing answers after the user chose another device: its answer is
    // dropped. An editor closed while it lists is gone when the answer comes.
    void editorShareListingDeviceChangedOrClosed() {
        SyncRig rig;
        rig.saveDevices();
        auto slow = std::make_shared<test::FakeDevice>();  // answers only when told
        // Saves a device under the connection of S1 again, so from here on listings for S1 go to
        // the slow one. S2 still answers by itself.
        rig.devices->save(homeNAS, slow);
        {
            ProfileEditor editor(rig.editorOptions(job("A")));
            // Waits until the listing has reached the device and keeps hold of that call, so that
            // the test decides when it is answered.
            auto first = slow->waitCall("listDrives");
            QVERIFY(first);
            QCOMPARE(editor.shareChoice()->currentText(), QStringLiteral("Loading\u2026"));
            test::saveScreen(editor, "sync-editor-shares-loading");
            editor.serverChoice()->setCurrentIndex(1);
            emit editor.serverChoice()->activated(1);
            QCOMPARE(editor.state().profile.serverName, std::string("Office NAS"));
            // The answer of the second device can arrive only when events are processed, so a spy
            // set up after the choice does not miss it.
            QSignalSpy loaded(&editor, &ProfileEditor::sharesLoaded);
            QVERIFY(loaded.wait(5000));
            QCOMPARE(editor.state().shares, std::vector<std::string>{"Archive"});
            // Office NAS has no share "Media": the job keeps it, shown missing, until chosen.
            QVERIFY(editor.state().shareMissing());
            QCOMPARE(editor.state().profile.remoteDir, std::string("/Backups"));
            // The late answer carries a share name found nowhere else, so it would show up if it
            // were taken.
            first->drives = {{"D9", "Stale"}};
            slow->answer(first);
            QVERIFY(QTest::qWaitFor([&] { return slow->returned() == 1; }));
            // The call has returned, but its result may still be on the way to this thread.
            // Without letting the workers settle, the checks below could pass before the stale
            // answer had a chance to do harm.
            QVERIFY(test::workersSettled());
            QCOMPARE(editor.state().shares, std::vector<std::string>{"Archive"});
            QCOMPARE(editor.state().profile.serverID, std::string("S2"));
        }
        {
            auto* editor = new ProfileEditor(rig.editorOptions(job("B")));
            // The editor deletes itself on closing, which is why it is made with new and watched
            // through a QPointer.
            editor->setAttribute(Qt::WA_DeleteOnClose);
            editor->show();
            auto call = slow->waitCall("listDrives");
            QVERIFY(call);
            QPointer<ProfileEditor> watch(editor);
            editor->close();
            QTRY_VERIFY(!watch);
            call->drives = {{"D1", "Media"}};
            slow->answer(call);
            // The count includes the call from the block above, so the second return is the one of
            // the closed editor. The test passes if the late answer reaches nothing that has been
            // deleted.
            QVERIFY(QTest::qWaitFor([&] { return slow->returned() == 2; }));
            QVERIFY(test::workersSettled());
        }
    }

    // A second source folder of the same last name would go to the same device folder: the editor
    // refuses it and says which two; a stored job holding such a pair cannot be saved until one of
    // them is removed.
    void theEditorRefusesTwoSourcesForOneDeviceFolder() {
        SyncRig rig;
        rig.saveDevices();
        test::TempDir folder("twins");
        const auto first = folder.path() / "a" / "Photos";
        const auto second = folder.path() / "b" / "Photos";
        std::filesystem::create_directories(first);
        std::filesystem::create_directories(second);
        auto photos = job("Photos");
        photos.sourcePaths = {first.string()};
        {
            ProfileEditor editor(rig.editorOptions(photos));
            editor.show();
            QVERIFY(QTest::qWaitForWindowExposed(&editor));
            QTRY_VERIFY(!editor.state().loadingShares);
            QVERIFY(editor.sourceNoticeLabel()->isHidden());
            editor.addLocalSources({second.string()});
            // The stored path is still the only one: the refused folder did not replace it.
            QCOMPARE(editor.state().profile.sourcePaths, photos.sourcePaths);
            QCOMPARE(editor.sourcePathLabels().size(), 1);
            QVERIFY(editor.sourceNoticeLabel()->isVisible());
            const QString text = editor.sourceNoticeLabel()->text();
            QVERIFY2(text.contains(QString::fromStdString(first.string())), qPrintable(text));
            QVERIFY2(text.contains(QString::fromStdString(second.string())), qPrintable(text));
            // The folder on the device is made from the job's "/Backups" and the last name that
            // the two sources have in common.
            QVERIFY(text.contains(QStringLiteral("/Backups/Photos")));
            // Refusing an addition leaves a valid job, so Save stays on. The stored pair below
            // turns it off.
            QVERIFY(editor.saveButton()->isEnabled());
            test::saveScreen(editor, "sync-editor-source-refused");
        }
        photos.sourcePaths = {first.string(), second.string()};
        ProfileEditor editor(rig.editorOptions(photos));
        editor.show();
        QVERIFY(QTest::qWaitForWindowExposed(&editor));
        QTRY_VERIFY(!editor.state().loadingShares);
        QVERIFY(editor.sourceNoticeLabel()->isVisible());
        QVERIFY(!editor.saveButton()->isEnabled());
        test::saveScreen(editor, "sync-editor-sources-share-a-folder");
        // Takes away the second of the pair. The notice and the block on Save must go together,
        // without the editor being opened again.
        editor.removeLocalSource(1);
        QVERIFY(editor.sourceNoticeLabel()->isHidden());
        QVERIFY(editor.saveButton()->isEnabled());
    }

    void localChooserAddsFilesAndFolders() {
        SyncRig rig;
        rig.saveDevices();
        test::TempDir folder("chooser");
        std::filesystem::create_directory(folder.path() / "Albums");
        std::ofstream(folder.path() / "notes.txt") << "x";
        // A new job has a device but no share. The listing picks one, and without it the check for
        // an enabled Save at the end would fail.
        ProfileEditor editor(rig.editorOptions(SyncView::newJob({homeNAS})));
        editor.show();
        QVERIFY(QTest::qWaitForWindowExposed(&editor));
        QTRY_VERIFY(!editor.state().loadingShares);
        QTest::mouseClick(editor.addSourcesButton(), Qt::LeftButton);
        auto* chooser = editor.chooser();
        QVERIFY(chooser);
        const QString path = QString::fromStdString(folder.path().string());
        chooser->locationField()->setText(path);
        QTest::keyClick(chooser->locationField(), Qt::Key_Return);
        QCOMPARE(chooser->folder(), path);
        // The file system model reads a folder in the background, so the two entries appear after
        // a moment. Selecting all before that would select too little.
        QTRY_COMPARE(chooser->model()->rowCount(chooser->listing()->rootIndex()), 2);
        auto* view = chooser->listing();
        view->selectAll();
        test::saveScreen(*chooser, "sync-local-chooser");
        QTest::mouseClick(chooser->addButton(), Qt::LeftButton);
        // The folder comes before the file, in the order of the listing, and the job takes the
        // paths over as full paths.
        const std::vector<std::string> both{(folder.path() / "Albums").string(),
                                            (folder.path() / "notes.txt").string()};
        QTRY_COMPARE(editor.state().profile.sourcePaths, both);
        QCOMPARE(editor.sourcePathLabels().size(), 2);

        // Nothing selected: the folder shown is the one chosen; the same folder twice is kept.
        QTest::mouseClick(editor.addSourcesButton(), Qt::LeftButton);
        QTRY_VERIFY(editor.chooser());
        editor.chooser()->setFolder(path);
        // Accepted without a selection, so the path added is that of the folder itself. Its last
        // name differs from those of the two sources before it, so it is not refused.
        editor.chooser()->accept();
        QTRY_COMPARE(editor.state().profile.sourcePaths.size(), std::size_t(3));
        QCOMPARE(editor.state().profile.sourcePaths[2], folder.path().string());
        // A chooser cancelled adds nothing.
        QTest::mouseClick(editor.addSourcesButton(), Qt::LeftButton);
        QTRY_VERIFY(editor.chooser());
        editor.chooser()->reject();
        QTRY_VERIFY(!editor.chooser());
        QCOMPARE(editor.state().profile.sourcePaths.size(), std::size_t(3));
        // The cancelled chooser has left a job with three sources and a share, which can be saved.
        QVERIFY(editor.saveButton()->isEnabled());
        test::saveScreen(editor, "sync-editor-local-sources");
    }

    // "Browse…" opens the device's folder picker on the job's share and folder; the folder chosen
    // there becomes the job's. The source's "Browse…" opens the SMB or SFTP picker.
    void browseOpensTheFolderPickers() {
        // Declared before the rig and the editor because the function that makes the client refers
        // to it; it must outlive the picker's calls.
        test::DriveEmulator emulator;
        std::filesystem::create_directories(emulator.drivePath("Media") / "Backups" / "Phone");
        SyncRig rig;
        rig.saveDevices();
        auto options = rig.editorOptions(job("A"));
        // Only the folder picker gets a client for the emulator. The list of shares still comes
        // from the fake device, so "Media" must exist in both.
        options.sources.remoteFolders.makeClient = [&emulator](const std::string&) {
            return std::make_shared<kit::UnifiDriveClient>(emulator.baseURL(), emulator.username(),
                                                           emulator.password(), "local", false,
                                                           nullptr);
        };
        ProfileEditor editor(std::move(options));
        editor.show();
        QVERIFY(QTest::qWaitForWindowExposed(&editor));
        QTRY_VERIFY(!editor.state().loadingShares);
        QTest::mouseClick(editor.remoteBrowseButton(), Qt::LeftButton);
        // picker() gives whichever picker is open, and the cast checks that it is the kind that
        // fits the button.
        auto* picker = qobject_cast<RemoteFolderPicker*>(editor.picker());
        QVERIFY(picker);
        QCOMPARE(picker->path(), QStringLiteral("/Backups"));
        QTRY_COMPARE(picker->folders(), std::vector<QString>{"Phone"});
        picker->enterFolder("Phone");
        // Entering a folder starts another load. The choice is made only after it has ended, so
        // the path chosen is that of the folder shown.
        QTRY_VERIFY(!picker->isLoading());
        picker->choose();
        // The job takes the whole path from the root of the share, "/Backups" with "/Phone" added,
        // and not just the folder entered.
        QCOMPARE(editor.state().profile.remoteDir, std::string("/Backups/Phone"));
        QCOMPARE(editor.remoteFolderLabel()->text(), QStringLiteral("/Backups/Phone"));
        QTRY_VERIFY(!editor.picker());

        // The SMB source's picker starts on the job's folder of the saved share.
        editor.selectSource("smb:X");
        QVERIFY(editor.sourceBrowseButton()->isEnabled());
        QTest::mouseClick(editor.sourceBrowseButton(), Qt::LeftButton);
        auto* smb = qobject_cast<SMBFolderPicker*>(editor.picker());
        QVERIFY(smb);
        // This job never had an SMB folder, so the picker begins at the root of the share, which
        // is the empty path.
        QCOMPARE(smb->path(), QString());
        smb->close();
        QTRY_VERIFY(!editor.picker());
        editor.selectSource("sftp:Z");
        QTest::mouseClick(editor.sourceBrowseButton(), Qt::LeftButton);
        QVERIFY(qobject_cast<SFTPFolderPicker*>(editor.picker()));
        editor.picker()->close();
        QTRY_VERIFY(!editor.picker());
    }

    void theApplicationHasOneSyncWindow() {
        test::ShellRig shell;
        SyncRig rig;
        auto services = shell.services;
        // The application's store works on the rig's defaults and log and has a run that ends at
        // once, so the gate is not needed here.
        ProfileStore::Options o;
        o.defaults = &rig.defaults;
        o.log = &rig.log;
        o.runJob = [](const PushProfile&, const PushRun&) { return std::string("Cancelled"); };
        services.profiles = std::make_shared<ProfileStore>(o);
        TarnwickApp controller(services);
        auto* main = controller.newWindow();
        QVERIFY(main->syncAction()->isVisible());
        // The window is not made together with the application but when it is first asked for.
        QVERIFY(!controller.syncWindow());
        main->syncAction()->trigger();
        auto* sync = controller.syncWindow();
        QVERIFY(sync);
        QVERIFY(QTest::qWaitForWindowExposed(sync));
        QCOMPARE(sync->size(), QSize(620, 460));
        sync->close();
        // Closing only hides this window: asking for it again gives the same object, visible once
        // more. Deleting it on close would leave the application with a dangling pointer or a
        // second window.
        QCOMPARE(controller.showSyncWindow(), sync);
        QVERIFY(sync->isVisible());
        test::saveScreen(*main, "main-with-sync-button");
        main->close();
    }
};

// These tests show real widgets and therefore need a full QApplication.
QTEST_MAIN(SyncWindowTest)
#include "SyncWindowTest.moc"
