// The sync log sheet: the shown text (filter, the size cap counted in user-perceived characters,
// the cut to a line start, the notice), one job's log and the merged one, the running mark, clear,
// the fallback when the shown job is deleted, the reveal targets, and the file manager's D-Bus
// call with its fallback. Each state is rendered to a PNG.
#include <QAbstractItemView>
#include <QComboBox>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QLabel>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>

#include "app/guithread/Tasks.h"
#include "app/sync/ProfileStore.h"
#include "app/sync/engine/SyncLog.h"
#include "app/window/chrome/Palette.h"
#include "app/window/sync/LogTextView.h"
#include "app/window/sync/RevealInFiles.h"
#include "app/window/sync/SyncLogView.h"
#include "platform/Defaults.h"
#include "tests/support/TestEnv.h"
#include "tests/window/Screens.h"

using namespace tarnwick;
using app::window::LogSelection;
using app::window::SyncLogView;

namespace {

// Builds the long texts for the size cap rows; the reserve avoids regrowing a string of several
// hundred thousand code units.
QString repeat(const QString& piece, int times) {
    QString out;
    out.reserve(piece.size() * times);
    for (int i = 0; i < times; ++i) {
        out += piece;
    }
    return out;
}

// A stand-in file manager on the session bus that records what it was asked to show.
class FakeFileManager : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")
public:
    // The URIs of all calls in order, so a test reads the latest request with last().
    QStringList shown;
public slots:
    // The name and the two parameters, a string list and a string, form the D-Bus signature a
    // caller has to match. The slot is reachable because the object is registered with
    // ExportAllSlots under the interface named in the class info.
    void ShowItems(const QStringList& uris, const QString& startupId) {
        Q_UNUSED(startupId);
        shown << uris;
    }
};

}  // namespace

// Each test gets a fresh folder, log and store holding two jobs, built in init() and torn down in
// cleanup(). Sheets are local to the tests and are destroyed before cleanup() runs, which matters
// because they are given raw pointers to the store and the log.
class SyncLogViewTest : public QObject {
    Q_OBJECT

    std::unique_ptr<test::TempDir> dir;
    std::unique_ptr<platform::Defaults> defaults;
    std::unique_ptr<app::SyncLog> log;
    std::unique_ptr<app::ProfileStore> store;
    app::PushProfile a;
    app::PushProfile b;
    // What the sheet asked to reveal, recorded by the callback from options() instead of reaching
    // a file manager.
    std::vector<std::filesystem::path> revealed;

    // The sheet gets borrowed pointers and a callback that captures this fixture, so it must not
    // outlive the test that opens it.
    SyncLogView::Options options(LogSelection selection) {
        return {
            .store = store.get(),
            .log = log.get(),
            .selection = std::move(selection),
            .reveal = [this](const std::filesystem::path& p) { revealed.push_back(p); },
        };
    }
    // A sheet that has shown its first load.
    std::unique_ptr<SyncLogView> open(LogSelection selection) {
        // The spy is attached before show() so that a load finishing during show() is counted.
        // Waiting is then skipped, since wait() looks for a further signal and would sit out its
        // timeout.
        auto sheet = std::make_unique<SyncLogView>(options(std::move(selection)));
        QSignalSpy loaded(sheet.get(), &SyncLogView::loaded);
        sheet->show();
        if (loaded.isEmpty()) {
            loaded.wait();
        }
        return sheet;
    }
    // The picker's texts from top to bottom, including any running mark, so one comparison checks
    // order, names and marks together.
    static QStringList entries(const SyncLogView& sheet) {
        QStringList out;
        for (int i = 0; i < sheet.picker()->count(); ++i) {
            out << sheet.picker()->itemText(i);
        }
        return out;
    }

private slots:
    void initTestCase() { app::window::applyDarkLook(*qApp); }

    // Builds from the bottom up: the log is given the defaults, and the store is given both, as
    // raw pointers. cleanup() releases them in the opposite order.
    void init() {
        dir = std::make_unique<test::TempDir>("synclog");
        defaults = std::make_unique<platform::Defaults>(dir->path() / "defaults.json");
        log = std::make_unique<app::SyncLog>(
            app::SyncLog::Options{dir->path() / "jobs", defaults.get()});
        app::ProfileStore::Options o;
        o.defaults = defaults.get();
        o.log = log.get();
        // Does no work and returns an empty string, so a job started by the store would copy
        // nothing.
        o.runJob = [](const app::PushProfile&, const app::PushRun&) { return std::string(); };
        store = std::make_unique<app::ProfileStore>(o);
        a = app::PushProfile::make();
        a.name = "Photos";
        b = app::PushProfile::make();
        b.name = "Documents";
        store->add(a);
        store->add(b);
        // Three lines for Photos, one for Documents and one with no job id. The last is the line
        // the merged log shows under "[app]".
        log->append("==== START  'Photos'", a.id);
        log->append("uploaded IMG_0001.jpg", a.id);
        log->append("FAILED IMG_0002.jpg: the device refused it", a.id);
        log->append("==== DONE  'Documents'", b.id);
        log->append("scheduler started");
        // Lets pending appends finish, so that a sheet opened by a test finds all five lines.
        log->waitIdle();
        revealed.clear();
    }
    void cleanup() {
        // Background work has to end first, then the events it queued are delivered while the
        // store and the log still exist. Resetting them earlier could leave a worker or a queued
        // call with a dangling pointer.
        app::workerPool().waitForDone();
        QCoreApplication::processEvents();
        store.reset();
        log.reset();
        defaults.reset();
        dir.reset();
    }

    void displayedText_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("failuresOnly");
        QTest::addColumn<QString>("shown");
        const QString empty = SyncLogView::emptyText;
        const QString none = SyncLogView::noFailuresText;
        // A cut text starts with the notice and one blank line; the expected texts below are built
        // from the same constant as the view's own.
        const QString notice = SyncLogView::cutNotice() + "\n\n";
        // e + U+0301: one user-perceived character of two code points and three bytes.
        const QString e = QString::fromUtf8("e\xcc\x81");
        // With no text at all the filter makes no difference: the message is the one for an empty
        // log, not the one for a log without failures.
        QTest::newRow("empty") << "" << false << empty;
        QTest::newRow("empty, filtered") << "" << true << empty;
        QTest::newRow("shown as it stands") << "a\n\nb FAIL\n" << false << "a\n\nb FAIL\n";
        // The two matching lines are joined by one newline, and neither the blank lines between
        // them nor the final newline survives.
        QTest::newRow("only failure lines, no blank ones")
            << "ok 1\nFAILED x\n\n\nok 2\nrun FAIL y\n"
            << true << "FAILED x\nrun FAIL y";
        // The match is case-sensitive, so both lines drop out and the text for a log without
        // failures appears.
        QTest::newRow("lower case does not count") << "x failed\nfail y" << true << none;
        // Exactly at the cap nothing is cut, although the text holds 400,000 UTF-16 units;
        // counting units or bytes would cut it.
        QTest::newRow("200,000 characters whole")
            << repeat(e, 200'000) << false << repeat(e, 200'000);
        // One character over the cap drops one whole "e" with its accent. There is no newline to
        // cut at, so the remaining 200,000 stay.
        QTest::newRow("200,001 characters cut, no newline: the whole tail")
            << repeat(e, 200'001) << false << notice + repeat(e, 200'000);
        // The text has 10 + 100 + 1 + 199,899 = 200,010 characters. The last 200,000 begin at the
        // first "a", and cutting after the newline removes that partial line, leaving the 199,899
        // "c".
        QTest::newRow("cut after the tail's first newline")
            << repeat("b", 10) + repeat("a", 100) + "\n" + repeat("c", 199'899) << false
            << notice + repeat("c", 199'899);
        // The tail is 199,999 "a" and the newline. Cutting after that newline would leave nothing
        // to show, so the tail is kept as it is.
        QTest::newRow("the tail's only newline is its last character: the whole tail")
            << repeat("a", 200'001) + "\n"
            << false << notice + repeat("a", 199'999) + "\n";
        // Filtering leaves 40,001 lines joined by newlines, 40,001 * 5 - 1 = 200,004 characters.
        // The tail drops the first "FAIL" and begins with its newline; the cut after that leaves
        // 40,000 lines.
        QTest::newRow("the cap counts the filtered body")
            << repeat("FAIL\nok\n", 40'001) << true << notice + repeat("FAIL\n", 39'999) + "FAIL";
    }
    void displayedText() {
        QFETCH(QString, text);
        QFETCH(bool, failuresOnly);
        QFETCH(QString, shown);
        const QString got = SyncLogView::displayedText(text, failuresOnly);
        // Lengths are compared first, so a cut in the wrong place fails with two numbers rather
        // than two very long strings.
        QCOMPARE(got.size(), shown.size());
        QCOMPARE(got, shown);
    }

    // The picker stores these ids as item data, so a job's entry can be looked up by its id.
    void selectionIdsAreTheUpperCaseJobIdOrAll() {
        QCOMPARE(LogSelection::allMerged().id(), QStringLiteral("all"));
        QCOMPARE(LogSelection::ofJob(a.id).id(), QString::fromStdString(a.id));
        QCOMPARE(QString::fromStdString(a.id), QString::fromStdString(a.id).toUpper());
    }

    void oneJobsLogWithItsControls() {
        auto sheet = open(LogSelection::ofJob(a.id));
        QCOMPARE(sheet->size(), QSize(680, 480));
        // The merged log comes first, then the jobs in the order init() added them.
        QCOMPARE(entries(*sheet), (QStringList{SyncLogView::mergedTitle, "Photos", "Documents"}));
        QCOMPARE(sheet->picker()->currentText(), QStringLiteral("Photos"));
        const QString shown = sheet->textView()->logText();
        QVERIFY(shown.contains("uploaded IMG_0001.jpg"));
        QVERIFY(!shown.contains("Documents"));
        QVERIFY(sheet->clearButton()->isEnabled());
        QCOMPARE(sheet->revealButton()->toolTip(), QStringLiteral("Show in Files"));
        QCOMPARE(sheet->failuresButton()->toolTip(),
                 QStringLiteral("Show only failed files and failed runs"));
        QVERIFY(sheet->doneButton()->isDefault());
        test::saveScreen(*sheet, "synclog-job");

        // The filter works on the loaded text: no read of the file.
        QSignalSpy loaded(sheet.get(), &SyncLogView::loaded);
        sheet->failuresButton()->click();
        QVERIFY(sheet->failuresOnly());
        // Of the three Photos lines only this one contains FAIL. endsWith makes no claim about
        // what the log puts in front of a message.
        QVERIFY(
            sheet->textView()->logText().endsWith("FAILED IMG_0002.jpg: the device refused it"));
        QVERIFY(!sheet->textView()->logText().contains("uploaded"));
        test::saveScreen(*sheet, "synclog-job-failures");
        sheet->failuresButton()->click();
        // Switching the filter off must bring back the identical text, which shows that the full
        // text was kept while the filtered one was on display.
        QCOMPARE(sheet->textView()->logText(), shown);
        QCOMPARE(loaded.count(), 0);

        sheet->revealButton()->click();
        // For a single job the target is its log file; the merged log below reveals the folder
        // instead.
        QCOMPARE(revealed, (std::vector{log->fileOf(a.id)}));
    }

    void aRunningJobIsMarkedAndCannotBeCleared() {
        auto sheet = open(LogSelection::ofJob(a.id));
        // The status is keyed by job id. Entries are read right after the call, without running
        // the event loop, so the sheet has to update them synchronously.
        store->setLiveStatus({{QString::fromStdString(a.id), "Starting…"}});
        QCOMPARE(entries(*sheet), (QStringList{SyncLogView::mergedTitle,
                                               QString::fromUtf8("\u25CF  Photos"), "Documents"}));
        QVERIFY(!sheet->clearButton()->isEnabled());
        test::saveScreen(*sheet, "synclog-running");
        // An empty map means that no job is running, which removes the mark and makes the log
        // clearable again.
        store->setLiveStatus({});
        QCOMPARE(entries(*sheet), (QStringList{SyncLogView::mergedTitle, "Photos", "Documents"}));
        QVERIFY(sheet->clearButton()->isEnabled());
    }

    // Live reports while the job list is open: the entries change in place and the highlighted
    // one stays highlighted.
    void anOpenJobListKeepsItsHighlightThroughLiveReports() {
        auto sheet = open(LogSelection::ofJob(a.id));
        sheet->picker()->showPopup();
        auto* list = sheet->picker()->view();
        QTRY_VERIFY(list->isVisible());
        // Row 2 is Documents, while the sheet's selected job is Photos in row 1. A list rebuilt on
        // a report would lose this highlight or move it back to the selected row.
        list->setCurrentIndex(list->model()->index(2, 0));
        for (const QString text : {"Starting\u2026", "Copied 1 of 9", "Copied 2 of 9"}) {
            store->setLiveStatus({{QString::fromStdString(a.id), text}});
            // Gives any deferred update its turn before the checks, so a late rebuild of the list
            // is caught too.
            QCoreApplication::processEvents();
            QVERIFY(list->isVisible());
            QCOMPARE(list->currentIndex().row(), 2);
        }
        QCOMPARE(entries(*sheet), (QStringList{SyncLogView::mergedTitle,
                                               QString::fromUtf8("\u25CF  Photos"), "Documents"}));
        // The closed picker's text follows the change as well, and still names Photos although
        // Documents is highlighted.
        QCOMPARE(sheet->picker()->currentText(), QString::fromUtf8("\u25CF  Photos"));
        test::saveScreen(*list->window(), "synclog-job-list-open");
        store->setLiveStatus({});
        QCOMPARE(list->currentIndex().row(), 2);
        QCOMPARE(entries(*sheet), (QStringList{SyncLogView::mergedTitle, "Photos", "Documents"}));
        // Closing the popup without choosing must not turn the highlighted row into the selection.
        sheet->picker()->hidePopup();
        QCOMPARE(sheet->current(), LogSelection::ofJob(a.id));
    }

    void theMergedLogNamesEachLine() {
        auto sheet = open(LogSelection::allMerged());
        const QString shown = sheet->textView()->logText();
        // Every source gets its own tag: the line appended without a job id shows as "[app]", the
        // others carry the job's name.
        QVERIFY(shown.contains("[app]  "));
        QVERIFY(shown.contains("[Photos]  "));
        QVERIFY(shown.contains("[Documents]  "));
        QVERIFY(!sheet->clearButton()->isEnabled());
        QCOMPARE(sheet->revealButton()->toolTip(), QStringLiteral("Reveal logs folder in Files"));
        sheet->revealButton()->click();
        QCOMPARE(revealed, (std::vector{log->jobsDir()}));
        test::saveScreen(*sheet, "synclog-merged");
    }

    void anEmptyLogAndAClear() {
        auto sheet = open(LogSelection::ofJob(a.id));
        sheet->clearButton()->click();
        // The sheet is empty at once, before the log has settled; waiting for idle comes first
        // only for the check on the stored log.
        QCOMPARE(sheet->textView()->logText(), QString(SyncLogView::emptyText));
        test::saveScreen(*sheet, "synclog-empty");
        log->waitIdle();
        QCOMPARE(log->read(a.id), std::string());
        // A job without a log file reads as empty too.
        auto other = app::PushProfile::make();
        other.name = "New";
        store->add(other);
        // The spy is created after the first load, so the signal awaited below belongs to the
        // switch to the new job.
        QSignalSpy loaded(sheet.get(), &SyncLogView::loaded);
        sheet->picker()->setCurrentIndex(
            sheet->picker()->findData(QString::fromStdString(other.id)));
        QVERIFY(loaded.wait());
        QCOMPARE(sheet->current(), LogSelection::ofJob(other.id));
        QCOMPARE(sheet->textView()->logText(), QString(SyncLogView::emptyText));
    }

    void deletingTheShownJobFallsBackToTheMergedLog() {
        auto sheet = open(LogSelection::ofJob(b.id));
        QVERIFY(sheet->textView()->logText().contains("DONE"));
        QSignalSpy loaded(sheet.get(), &SyncLogView::loaded);
        // Another job going leaves the selection alone.
        store->deleteJob(a);
        QCOMPARE(sheet->current(), LogSelection::ofJob(b.id));
        store->deleteJob(b);
        // The selection falls back during deleteJob() itself, but the merged text arrives later,
        // hence the wait before the text is checked.
        QCOMPARE(sheet->current(), LogSelection::allMerged());
        QVERIFY(loaded.wait());
        QCOMPARE(sheet->picker()->currentText(), QString(SyncLogView::mergedTitle));
        QVERIFY(sheet->textView()->logText().contains("[app]  "));
    }

    void theTextViewKeepsItsPlaceForAnUnchangedText() {
        app::window::LogTextView view;
        view.resize(300, 120);
        view.show();
        QString many;
        for (int i = 0; i < 200; ++i) {
            many += QStringLiteral("line %1\n").arg(i);
        }
        view.setLogText(many);
        auto* bar = view.verticalScrollBar();
        // A newly set text is scrolled to its end, where the latest lines are.
        QCOMPARE(bar->value(), bar->maximum());
        // Any place away from the end will do: setting the same text again must keep 3, while one
        // added line must scroll to the end again.
        bar->setValue(3);
        view.setLogText(many);
        QCOMPARE(bar->value(), 3);
        view.setLogText(many + "one more\n");
        QCOMPARE(bar->value(), bar->maximum());
    }

    void theFileManagerIsAskedOverTheBusAndTheFolderOpensWithoutOne() {
        auto bus = QDBusConnection::sessionBus();
        QVERIFY2(bus.isConnected(), "the tests' session bus is not running");
        // The process id keeps test processes that share a session bus from claiming the same
        // name.
        const QString name = QStringLiteral("org.tarnwick.Test.FileManager%1")
                                 .arg(QCoreApplication::applicationPid());
        FakeFileManager manager;
        // The object is exported before the name is claimed, so a caller that finds the name also
        // finds the object.
        QVERIFY(bus.registerObject(QStringLiteral("/org/freedesktop/FileManager1"), &manager,
                                   QDBusConnection::ExportAllSlots));
        QVERIFY(bus.registerService(name));
        const auto file = log->fileOf(a.id);
        std::vector<std::filesystem::path> opened;
        using app::window::RevealOutcome;
        std::optional<RevealOutcome> outcome;
        const auto openFolder = [&](const auto& f) {
            opened.push_back(f);
            return true;
        };
        app::window::revealInFiles(file, {
                                             .service = name,
                                             .openFolder = openFolder,
                                             .done = [&](RevealOutcome o) { outcome = o; },
                                         });
        // The outcome comes through a callback, so the event loop has to run; the fake manager
        // lives in this same process and also needs it to answer.
        QTRY_VERIFY(outcome.has_value());
        QCOMPARE(*outcome, RevealOutcome::shown);
        QCOMPARE(manager.shown,
                 QStringList{QUrl::fromLocalFile(QString::fromStdString(file.string()))
                                 .toString(QUrl::FullyEncoded)});
        // The folder opener is the fallback and must stay unused when the file manager has
        // answered.
        QVERIFY(opened.empty());

        // A log file not written yet: its folder is shown instead.
        auto fresh = app::PushProfile::make();
        // Cleared before each request, or the wait below would pass on the previous outcome.
        outcome.reset();
        app::window::revealInFiles(log->fileOf(fresh.id),
                                   {
                                       .service = name,
                                       .done = [&](RevealOutcome o) { outcome = o; },
                                   });
        QTRY_VERIFY(outcome.has_value());
        // The same ShowItems call is made, but with the folder's URI. The profile was neither
        // added nor logged to, so its file does not exist.
        QCOMPARE(manager.shown.last(),
                 QUrl::fromLocalFile(QString::fromStdString(log->jobsDir().string()))
                     .toString(QUrl::FullyEncoded));
        bus.unregisterService(name);
        bus.unregisterObject(QStringLiteral("/org/freedesktop/FileManager1"));

        // Nobody owns the name: the folder holding the file opens.
        outcome.reset();
        // This name was not registered, so the call cannot be delivered and the opener gets the
        // folder of the file, not the file itself.
        app::window::revealInFiles(file, {
                                             .service = name + "Gone",
                                             .openFolder = openFolder,
                                             .done = [&](RevealOutcome o) { outcome = o; },
                                         });
        QTRY_VERIFY(outcome.has_value());
        QCOMPARE(*outcome, RevealOutcome::folderOpened);
        QCOMPARE(opened, (std::vector{log->jobsDir()}));
    }

    // The sheet's reveal button with no file manager on the bus: the folder opens instead, and
    // when that fails too the sheet says so; the next attempt that works takes the notice away.
    void theSheetSaysSoWhenNeitherTheFileManagerNorTheFolderOpens() {
        const QString nobody = QStringLiteral("org.tarnwick.Test.NoFileManager%1")
                                   .arg(QCoreApplication::applicationPid());
        // Captured by reference, so the test can turn the opener from failing to working between
        // two clicks on the same sheet.
        bool folderOpens = false;
        std::vector<std::filesystem::path> opened;
        auto o = options(LogSelection::ofJob(a.id));
        // Without the recording callback the sheet takes its real reveal path, steered by the
        // service name and opener in revealOptions.
        o.reveal = nullptr;
        o.revealOptions = {.service = nobody, .openFolder = [&](const std::filesystem::path& f) {
                               opened.push_back(f);
                               return folderOpens;
                           }};
        SyncLogView sheet(o);
        QSignalSpy loaded(&sheet, &SyncLogView::loaded);
        sheet.show();
        QVERIFY(loaded.wait());
        QVERIFY(!sheet.revealNotice()->isVisible());
        sheet.revealButton()->click();
        // Appears after the bus call and then the opener have failed, so it has to be waited for.
        QTRY_VERIFY(sheet.revealNotice()->isVisible());
        QCOMPARE(opened, (std::vector{log->jobsDir()}));
        QVERIFY(sheet.revealNotice()->text().startsWith("Couldn't show "));
        QVERIFY(sheet.revealNotice()->text().contains(
            QString::fromStdString(log->fileOf(a.id).string())));
        test::saveScreen(sheet, "synclog-reveal-failed");
        folderOpens = true;
        sheet.revealButton()->click();
        // The old notice goes as soon as a new attempt starts, before its outcome is known.
        QVERIFY(!sheet.revealNotice()->isVisible());
        // Waits for the second attempt to reach the opener, then lets its outcome be delivered, so
        // the last check shows that success does not bring the notice back.
        QTRY_COMPARE(opened.size(), std::size_t(2));
        QCoreApplication::processEvents();
        QVERIFY(!sheet.revealNotice()->isVisible());
    }
};

// Creates the application object before the test object runs; initTestCase() relies on it through
// qApp.
QTEST_MAIN(SyncLogViewTest)
#include "SyncLogViewTest.moc"
