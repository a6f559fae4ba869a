// The sync window's rules without a widget: the job row's texts and colours with the clock, zone
// and locale handed in, the job list's new and duplicated jobs, and the job editor's state (how a
// job opens, source and device choices, share listings, when Save is allowed and what it saves).
#include <QTest>

#include "app/guithread/PlatformTexts.h"
#include "app/window/sync/JobEditorState.h"
#include "app/window/sync/ProfileRow.h"
#include "app/window/sync/SyncView.h"
#include "tests/support/UtcTime.h"

using namespace tarnwick;
using namespace tarnwick::app;
using namespace tarnwick::app::window;
using S = PushProfile::Schedule;

namespace {

using test::utc;

// The zone is handed in so that the expected labels do not depend on the machine's own zone.
// Berlin has daylight saving, which the rows of 31 March 2024 need.
const std::string berlin = "Europe/Berlin";
// The expected run times are spelled the American way, month first with a 12-hour clock, so the
// locale is fixed as well as the zone.
const QLocale english(QLocale::English, QLocale::UnitedStates);

// Builds a job with nothing but a schedule and, if given, a last run; the other fields keep their
// defaults. Leaving out the time leaves lastRun unset, which the rows below use for a job that
// never ran. The time goes through referenceSeconds because the job stores it as a number and not
// as a SystemTime.
PushProfile scheduled(S schedule, std::optional<SystemTime> lastRun = std::nullopt) {
    PushProfile p;
    p.schedule = schedule;
    if (lastRun) {
        p.lastRun = referenceSeconds(*lastRun);
    }
    return p;
}

// The order matters: newJob takes the first entry, so the new job is expected on S1. The tests
// pass the id "gone" for a device that is not in this list.
std::vector<kit::ServerConnection> twoDevices() {
    return {{"S1", "Home NAS", "https://a", "u", false},
            {"S2", "Office NAS", "https://b", "u", false}};
}

// An editor state after a listing that answered with these shares.
JobEditorState listed(PushProfile job, std::vector<std::string> shares) {
    auto s = JobEditorState::opening(std::move(job));
    const auto n = s.beginShareListing();
    s.finishShareListing(*n, s.profile.serverID,
                         {.kind = ShareAnswer::Kind::listed, .names = std::move(shares)});
    return s;
}

// A local job that is complete enough to be saved. The name is not set here, yet the "complete"
// row of editorCanSave expects Save to be allowed, so the tests rely on make() giving a name that
// is not empty.
PushProfile localJob() {
    PushProfile p = PushProfile::make();
    p.serverID = "S1";
    p.serverName = "Home NAS";
    p.driveName = "Media";
    p.sourcePaths = {"/home/u/Photos"};
    return p;
}

}  // namespace

// Qt Test runs each slot once per row of the _data method with the same name plus that suffix.
// QFETCH finds a column by name and type, so a renamed or retyped column must be changed in both
// methods. Enum values travel as int and are turned back or compared as int.
class SyncRulesTest : public QObject {
    Q_OBJECT
private slots:
    // A row stores a copy of the job at the moment it is streamed in. One variable can therefore
    // be changed step by step, but each row inherits what the rows before it set, so reordering
    // them changes what they test.
    void sourceSummary_data() {
        QTest::addColumn<PushProfile>("job");
        QTest::addColumn<QString>("summary");
        PushProfile p;
        // Without an SMB or SFTP id the source counts as local, and the summary is the number of
        // paths. One path takes the singular, while zero takes the plural.
        QTest::newRow("local, no path") << p << "0 sources";
        p.sourcePaths = {"/a"};
        QTest::newRow("local, one path") << p << "1 source";
        p.sourcePaths = {"/a", "/b", "/c"};
        QTest::newRow("local, three paths") << p << "3 sources";
        PushProfile smb;
        smb.smbShareID = "X";
        smb.smbShareName = "Docs";
        QTest::newRow("SMB root, no path") << smb << "SMB Docs/";
        // An empty path must read like an unset one: both mean the root of the share, shown as the
        // name with a slash after it.
        smb.smbPath = "";
        QTest::newRow("SMB root, empty path") << smb << "SMB Docs/";
        smb.smbPath = "a/b";
        QTest::newRow("SMB folder") << smb << "SMB Docs/a/b";
        // An unset name falls back to the word "share". The empty name set further down is not
        // unset, so nothing stands in for it and the text becomes "SMB " plus "" plus "/a/b".
        smb.smbShareName.reset();
        QTest::newRow("SMB without a name") << smb << "SMB share/a/b";
        smb.smbShareName = "";
        QTest::newRow("SMB with an empty name") << smb << "SMB /a/b";
        PushProfile sftp;
        sftp.sftpServerID = "Y";
        sftp.sftpServerName = "box";
        sftp.sftpPath = "";
        QTest::newRow("SFTP start folder") << sftp << "SFTP box (start folder)";
        // The SFTP path brings its own leading slash and follows the name after a space, unlike
        // the SMB form, where the summary puts a slash between name and path.
        sftp.sftpPath = "/srv/data";
        QTest::newRow("SFTP folder") << sftp << "SFTP box /srv/data";
        sftp.sftpServerName.reset();
        QTest::newRow("SFTP without a name") << sftp << "SFTP server /srv/data";
        // The job still has its SFTP id and path here. With both ids set, the SFTP fields are
        // ignored, and as this job has no smbPath the share's root is shown.
        sftp.smbShareID = "X";
        sftp.smbShareName = "Docs";
        QTest::newRow("both ids: SMB wins") << sftp << "SMB Docs/";
    }
    void sourceSummary() {
        QFETCH(PushProfile, job);
        QFETCH(QString, summary);
        QCOMPARE(ProfileRow::sourceSummary(job), summary);
    }

    void policyAndDestination() {
        QCOMPARE(ProfileRow::policyLabel(PushProfile::Policy::newerWins),
                 QStringLiteral("Overwrite if local is newer"));
        QCOMPARE(ProfileRow::policyLabel(PushProfile::Policy::sizeDiffers),
                 QStringLiteral("Overwrite if size differs"));
        QCOMPARE(ProfileRow::policyLabel(PushProfile::Policy::addMissingOnly),
                 QStringLiteral("Add missing only (never overwrite)"));
        auto p = localJob();
        p.remoteDir = "/Backups";
        // The line joins sourceSummary's text, an arrow between double spaces, the device name, a
        // middle dot, and the share and folder with a colon between them.
        QCOMPARE(ProfileRow::destinationLine(p),
                 QStringLiteral("1 source  \u2192  Home NAS \u00b7 Media:/Backups"));
    }

    // Winter in Berlin: UTC+1. The daylight-saving day: 2024-03-31, 02:00 becomes 03:00.
    void nextRunLabel_data() {
        QTest::addColumn<PushProfile>("job");
        QTest::addColumn<qint64>("now");
        // The optional keeps two results apart: no label at all, as for a manual job, and a label
        // with text.
        QTest::addColumn<std::optional<QString>>("label");
        // The time passes through the table as whole seconds since the epoch and nextRunLabel()
        // builds it back. No row uses a fraction of a second for now, so nothing is lost on the
        // way.
        auto at = [](SystemTime t) {
            return qint64(
                std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
        };
        // 11:00 UTC is 12:00 in Berlin in January, hence the name.
        const auto noon = utc(2024, 1, 15, 11, 0);
        QTest::newRow("manual") << scheduled(S::manual()) << at(noon) << std::optional<QString>();
        QTest::newRow("interval never ran")
            << scheduled(S::interval(60)) << at(noon) << std::optional<QString>("Due now");
        // The last run was at 11:30 in Berlin, and 60 minutes later is 12:30, still ahead of now.
        QTest::newRow("interval 60, ran 30 min ago")
            << scheduled(S::interval(60), noon - std::chrono::minutes(30)) << at(noon)
            << std::optional<QString>("Next Jan 15, 2024, 12:30\u202fPM");
        // The edge of the interval: the run at 11:00 plus 60 minutes is exactly now. That already
        // counts as due, so the comparison must include equality.
        QTest::newRow("interval 60, ran 60 min ago")
            << scheduled(S::interval(60), noon - std::chrono::minutes(60)) << at(noon)
            << std::optional<QString>("Due now");
        QTest::newRow("daily 09:00 at 08:00")
            << scheduled(S::daily(9, 0), utc(2024, 1, 15, 8, 0)) << at(utc(2024, 1, 15, 7, 0))
            << std::optional<QString>("Next Jan 15, 2024, 9:00\u202fAM");
        // Now is 10:00 in Berlin and the last run was at 09:00 the day before. Today's 09:00 has
        // passed without a run, so the job is due and does not wait for tomorrow.
        QTest::newRow("daily 09:00 at 10:00, ran yesterday")
            << scheduled(S::daily(9, 0), utc(2024, 1, 14, 8, 0)) << at(utc(2024, 1, 15, 9, 0))
            << std::optional<QString>("Due now");
        // The run came 30 seconds after today's 09:00 and so covers it. The next one is 09:00 on
        // the 16th.
        QTest::newRow("daily 09:00 at 10:00, ran today 09:00:30")
            << scheduled(S::daily(9, 0), utc(2024, 1, 15, 8, 0, 30)) << at(utc(2024, 1, 15, 9, 0))
            << std::optional<QString>("Next Jan 16, 2024, 9:00\u202fAM");
        // 08:00 UTC is 09:00:00 in Berlin, the very second of the schedule, and the job is due
        // from then on.
        QTest::newRow("daily 09:00 at 09:00:00, never ran")
            << scheduled(S::daily(9, 0)) << at(utc(2024, 1, 15, 8, 0))
            << std::optional<QString>("Due now");
        // Now is 01:00 in Berlin and 02:30 does not exist that night, so the label moves to 03:00,
        // the first time after the gap. The job has never run, yet it is not due, because the time
        // for today has not come.
        QTest::newRow("daily in the gap shows the next time that exists")
            << scheduled(S::daily(2, 30)) << at(utc(2024, 3, 31, 0, 0))
            << std::optional<QString>("Next Mar 31, 2024, 3:00\u202fAM");
        // The last run was at 01:01 in Berlin, before the clocks changed, and covers that day. The
        // next 01:00 is only 23 hours after the previous one. Adding 24 hours to it would give
        // 02:00 on 1 April, so the day must be advanced by the calendar.
        QTest::newRow("daily after the short day")
            << scheduled(S::daily(1, 0), utc(2024, 3, 31, 0, 1)) << at(utc(2024, 3, 31, 12, 0))
            << std::optional<QString>("Next Apr 1, 2024, 1:00\u202fAM");
    }
    void nextRunLabel() {
        QFETCH(PushProfile, job);
        QFETCH(qint64, now);
        QFETCH(std::optional<QString>, label);
        const SystemTime t{std::chrono::seconds(now)};
        auto shown = ProfileRow::nextRunLabel(job, t, berlin, english);
        // Locales differ in the space before AM and PM; the test reads it as one narrow space.
        if (shown) {
            shown->replace(QStringLiteral(" AM"), QStringLiteral("\u202fAM"));
            shown->replace(QStringLiteral(" PM"), QStringLiteral("\u202fPM"));
        }
        QCOMPARE(shown, label);
    }

    void resultTone_data() {
        QTest::addColumn<QString>("result");
        QTest::addColumn<int>("tone");
        using T = ProfileRow::ResultTone;
        QTest::newRow("pushed") << "Pushed 2, overwritten 0, skipped 1  \u00b7  3s"
                                << int(T::success);
        // This text begins just like the successful one; only the added ", failed 1" makes it a
        // failure. The tone cannot be read from the first word alone.
        QTest::newRow("pushed with failures")
            << "Pushed 2, overwritten 0, skipped 1, failed 1  \u00b7  3s" << int(T::failure);
        QTest::newRow("cancelled") << "Cancelled" << int(T::cancelled);
        QTest::newRow("an error") << "Error: share not found" << int(T::failure);
    }
    void resultTone() {
        QFETCH(QString, result);
        QFETCH(int, tone);
        QCOMPARE(int(ProfileRow::resultTone(result.toStdString())), tone);
    }

    void newAndDuplicatedJobs() {
        const auto fresh = SyncView::newJob(twoDevices());
        QCOMPARE(fresh.name, std::string("New Sync Job"));
        QCOMPARE(fresh.serverID, std::string("S1"));
        QCOMPARE(fresh.serverName, std::string("Home NAS"));
        QCOMPARE(fresh.id.size(), std::size_t(36));
        QVERIFY(fresh.sourcePaths.empty() && !fresh.smbShareID && !fresh.sftpServerID);
        QVERIFY(fresh.driveName.empty());
        QCOMPARE(fresh.remoteDir, std::string("/"));
        QVERIFY(fresh.policy == PushProfile::Policy::newerWins);
        QVERIFY(fresh.schedule == S::manual());
        QVERIFY(!fresh.pruneOrphans && !fresh.lastRun && !fresh.lastResult);
        // The ids must differ from call to call, because the store finds the job to replace by its
        // id.
        QVERIFY(SyncView::newJob(twoDevices()).id != fresh.id);
        // An empty device list is allowed and leaves both device fields empty.
        const auto none = SyncView::newJob({});
        QVERIFY(none.serverID.empty() && none.serverName.empty());

        // The fields set here hold values unlike those of a new job, so a duplicate that dropped
        // one of them would not pass the comparison at the end.
        auto photos = localJob();
        photos.name = "Photos";
        photos.schedule = S::daily(7, 5);
        photos.pruneOrphans = true;
        photos.policy = PushProfile::Policy::sizeDiffers;
        photos.lastRun = 100.0;
        photos.lastResult = "Pushed 1, overwritten 0, skipped 0  \u00b7  0s";
        const auto copy = SyncView::duplicateOf(photos);
        QCOMPARE(copy.name, std::string("Photos copy"));
        QVERIFY(copy.id != photos.id);
        QVERIFY(!copy.lastRun && !copy.lastResult);
        // Puts the four fields that may differ back to the original's values and then compares the
        // whole jobs. Anything else that duplicateOf changed or lost shows up here, without the
        // test naming each field.
        auto same = copy;
        same.id = photos.id;
        same.name = photos.name;
        same.lastRun = photos.lastRun;
        same.lastResult = photos.lastResult;
        QVERIFY(same == photos);
    }

    // How a stored schedule opens, and what an untouched or a changed one saves.
    void editorSchedule_data() {
        QTest::addColumn<PushProfile>("job");
        // The columns kind, hours and time are what the editor shows after opening; untouched
        // carries the schedule that saving without a change must give. Only the schedule of that
        // last job is compared.
        QTest::addColumn<int>("kind");
        QTest::addColumn<int>("hours");
        QTest::addColumn<QTime>("time");
        QTest::addColumn<PushProfile>("untouched");
        const auto same = [](S s) { return scheduled(s); };
        // The editor counts in whole hours, so 90 minutes show as 90 / 60 = 1 hour. Saving without
        // a change must still give 90 and not 60.
        QTest::newRow("90 min") << scheduled(S::interval(90)) << int(SchedKind::interval) << 1
                                << QTime(2, 0) << same(S::interval(90));
        // 30 / 60 is 0 in whole hours, which is raised to 1, the lowest value the editor shows.
        // The stored 30 minutes survive, as do the 0 minutes further down.
        QTest::newRow("30 min") << scheduled(S::interval(30)) << int(SchedKind::interval) << 1
                                << QTime(2, 0) << same(S::interval(30));
        QTest::newRow("120 min") << scheduled(S::interval(120)) << int(SchedKind::interval) << 2
                                 << QTime(2, 0) << same(S::interval(120));
        QTest::newRow("0 min") << scheduled(S::interval(0)) << int(SchedKind::interval) << 1
                               << QTime(2, 0) << same(S::interval(0));
        // 525600 minutes are 8760 hours and are shown as the upper limit of 168. The stored value
        // must not be cut to that limit unless the user changes it.
        QTest::newRow("a year of minutes")
            << scheduled(S::interval(525600)) << int(SchedKind::interval) << 168 << QTime(2, 0)
            << same(S::interval(525600));
        // A schedule that is not an interval leaves the hours at their default of 6, and one that
        // is not daily leaves the time at 02:00. These are the values a user sees first after
        // switching the kind.
        QTest::newRow("daily 07:05") << scheduled(S::daily(7, 5)) << int(SchedKind::daily) << 6
                                     << QTime(7, 5) << same(S::daily(7, 5));
        // On the day the clocks skip 02:00-03:00 the time stays a time of day.
        QTest::newRow("daily 02:30") << scheduled(S::daily(2, 30)) << int(SchedKind::daily) << 6
                                     << QTime(2, 30) << same(S::daily(2, 30));
        QTest::newRow("manual") << scheduled(S::manual()) << int(SchedKind::manual) << 6
                                << QTime(2, 0) << same(S::manual());
    }
    void editorSchedule() {
        QFETCH(PushProfile, job);
        QFETCH(int, kind);
        QFETCH(int, hours);
        QFETCH(QTime, time);
        QFETCH(PushProfile, untouched);
        auto s = JobEditorState::opening(job);
        QCOMPARE(int(s.schedKind), kind);
        QCOMPARE(s.intervalHours, hours);
        QCOMPARE(s.dailyTime, time);
        QVERIFY(s.saved({}).schedule == untouched.schedule);
        // Setting what is already shown changes nothing.
        s.setSchedKind(s.schedKind);
        s.setIntervalHours(s.intervalHours);
        s.setDailyTime(s.dailyTime);
        // The setters must compare with the value they hold. If setting the same value counted as
        // a change, the 90-minute job would be saved with the 60 minutes its 1 hour stands for.
        QVERIFY(!s.scheduleTouched());
        QVERIFY(s.saved({}).schedule == untouched.schedule);
    }

    void editorScheduleChanges() {
        auto s = JobEditorState::opening(scheduled(S::interval(90)));
        // After a real change the shown hours decide: 2 hours become 120 minutes, and nothing of
        // the old 90 is left.
        s.setIntervalHours(2);
        QVERIFY(s.saved({}).schedule == S::interval(120));
        // Values outside 1 to 168 are brought to the nearer limit and not refused: 0 becomes 1,
        // and 500 further down becomes 168. The text takes the singular for 1.
        s.setIntervalHours(0);
        QCOMPARE(s.intervalHours, 1);
        QCOMPARE(s.intervalText(), QStringLiteral("Every 1 hour"));
        QVERIFY(s.saved({}).schedule == S::interval(60));
        s.setIntervalHours(500);
        QCOMPARE(s.intervalHours, 168);
        s.setIntervalHours(2);
        QCOMPARE(s.intervalText(), QStringLiteral("Every 2 hours"));

        auto manual = JobEditorState::opening(scheduled(S::manual()));
        // Changing only the kind already counts as a change, so the default hours are saved: 6
        // hours are 360 minutes. In the same way the switch to daily below saves the default of
        // 02:00.
        manual.setSchedKind(SchedKind::interval);
        QCOMPARE(manual.intervalText(), QStringLiteral("Every 6 hours"));
        QVERIFY(manual.saved({}).schedule == S::interval(360));
        manual.setSchedKind(SchedKind::daily);
        QVERIFY(manual.saved({}).schedule == S::daily(2, 0));
        // A daily schedule holds an hour and a minute, so the 30 seconds are dropped and not
        // rounded up to midnight.
        manual.setDailyTime(QTime(23, 59, 30));
        QVERIFY(manual.saved({}).schedule == S::daily(23, 59));
        manual.setSchedKind(SchedKind::manual);
        QVERIFY(manual.saved({}).schedule == S::manual());
    }

    void editorSources() {
        auto job = localJob();
        // A job may carry an SMB path without an SMB share id. The path does not make it an SMB
        // job: it opens as local, and the path waits until a share is chosen.
        job.smbPath = "old";
        auto s = JobEditorState::opening(job);
        QCOMPARE(s.sourceSel, std::string("local"));
        s.smbShares = {{.id = "X", .name = "Docs"}, {.id = "Y", .name = "Media"}};
        s.sftpServers = {{.id = "Z", .name = "box"}};
        // The order is this computer, the SMB shares, then the SFTP servers. A tag is the kind, a
        // colon and the saved id; applySourceSelection takes the tag back and finds the name by
        // that id.
        const std::vector<ChoiceEntry> entries{
            {QString::fromUtf8(platformText::thisComputer), "local"},
            {"SMB: Docs", "smb:X"},
            {"SMB: Media", "smb:Y"},
            {"SFTP: box", "sftp:Z"}};
        QVERIFY(s.sourceEntries() == entries);
        QCOMPARE(s.sourceCaption(), QString::fromUtf8(platformText::localSourceCaption));

        // Choosing a share copies its id and name into the job but leaves the path alone, so "old"
        // comes back into use.
        s.applySourceSelection("smb:X");
        QCOMPARE(s.profile.smbShareID, std::optional<std::string>("X"));
        QCOMPARE(s.profile.smbShareName, std::optional<std::string>("Docs"));
        QCOMPARE(s.profile.smbPath, std::optional<std::string>("old"));
        QVERIFY(s.canBrowseSource());
        QCOMPARE(s.sourceCaption(),
                 QStringLiteral("Source on SMB share \u00b7 read-only, never modified"));
        s.profile.smbPath = "chosen on X";
        // Going to local clears the share's id and name, since they decide the kind of source. The
        // path stays in the job, so returning to the share finds the folder chosen before.
        s.applySourceSelection("local");
        QVERIFY(!s.profile.smbShareID && !s.profile.smbShareName);
        QCOMPARE(s.profile.sourcePaths, job.sourcePaths);
        s.applySourceSelection("smb:X");
        QCOMPARE(s.profile.smbPath, std::optional<std::string>("chosen on X"));
        // The SMB path belongs to the job and not to one share: after the switch from X to Y it
        // still reads "chosen on X".
        s.applySourceSelection("smb:Y");
        QCOMPARE(s.profile.smbShareName, std::optional<std::string>("Media"));
        QCOMPARE(s.profile.smbPath, std::optional<std::string>("chosen on X"));
        // The SMB id must go when an SFTP server is chosen, because SMB wins when both are set.
        // The job had no SFTP path, so it gets the empty one, which stands for the start folder.
        s.applySourceSelection("sftp:Z");
        QVERIFY(!s.profile.smbShareID);
        QCOMPARE(s.profile.sftpServerName, std::optional<std::string>("box"));
        QCOMPARE(s.profile.sftpPath, std::optional<std::string>(""));
        // The local paths have outlived all the switches above, so a look at another kind of
        // source costs the user nothing.
        QCOMPARE(s.profile.sourcePaths, job.sourcePaths);
        QCOMPARE(s.saved({}).sourceKind(), PushProfile::SourceKind::sftp);

        // A saved share that was removed: the job keeps it, the choice names it, Browse is off.
        auto gone = job;
        gone.smbShareID = "W";
        gone.smbShareName = "Old share";
        auto g = JobEditorState::opening(gone);
        QCOMPARE(g.sourceSel, std::string("smb:W"));
        QVERIFY(!g.canBrowseSource());
        // This state has no saved shares, so the job's own share is added after the regular
        // entries. Without that entry the choice could not show what the job uses.
        QCOMPARE(g.sourceEntries().back().label, QStringLiteral("SMB: Old share (not saved)"));
        QCOMPARE(g.sourceEntries().back().tag, std::string("smb:W"));

        auto both = job;
        both.smbShareID = "X";
        both.sftpServerID = "Z";
        QCOMPARE(JobEditorState::opening(both).sourceSel, std::string("smb:X"));

        auto paths = JobEditorState::opening(localJob());
        // A path given twice is kept twice, as it names one and the same source. Removal goes by
        // position, so removing index 1 takes out one "/a" and leaves the other.
        paths.addLocalSources({"/a", "/a"});
        QCOMPARE(paths.profile.sourcePaths,
                 (std::vector<std::string>{"/home/u/Photos", "/a", "/a"}));
        paths.removeLocalSource(1);
        QCOMPARE(paths.profile.sourcePaths, (std::vector<std::string>{"/home/u/Photos", "/a"}));
        // A position beyond the end is ignored and leaves the list as it was.
        paths.removeLocalSource(7);
        QCOMPARE(paths.profile.sourcePaths.size(), std::size_t(2));
    }

    // Two sources of one last name go to one device folder, where each one's cleanup would remove
    // the other's files: the second is refused, and the notice names both. The same folder named
    // again is one source.
    void editorRefusesASecondSourceOfOneDeviceFolder_data() {
        QTest::addColumn<QStringList>("stored");
        QTest::addColumn<QStringList>("added");
        QTest::addColumn<QStringList>("kept");
        // Pieces of text that the notice must contain. An empty list means that there must be no
        // notice at all.
        QTest::addColumn<QStringList>("noticeNames");
        QTest::addColumn<bool>("canSave");
        // Both folders would go to "/Backups/Photos". The notice names the refused folder, the one
        // it clashes with and the folder on the device. Save stays allowed, because the list that
        // was kept has no clash.
        QTest::newRow("another folder of one name")
            << QStringList{"/a/Photos"} << QStringList{"/b/Photos"} << QStringList{"/a/Photos"}
            << QStringList{"\u201c/b/Photos\u201d was not added", "\u201c/a/Photos\u201d",
                           "\u201c/Backups/Photos\u201d"}
            << true;
        // The paths are compared in a cleaned form, so a trailing slash or a "/./" does not make a
        // different folder. They are stored as they were given, hence three entries in the kept
        // list.
        QTest::newRow("a trailing slash: the same folder")
            << QStringList{"/a/Photos"} << QStringList{"/a/Photos/", "/a/./Photos"}
            << QStringList{"/a/Photos", "/a/Photos/", "/a/./Photos"} << QStringList{} << true;
        // The job starts without sources, so "/b/Photos" clashes with a path of its own batch.
        // Each path is checked against those accepted before it, and a refusal does not end the
        // batch.
        QTest::newRow("one of a batch refused, the others added")
            << QStringList{} << QStringList{"/a/Photos", "/b/Photos", "/c/Music"}
            << QStringList{"/a/Photos", "/c/Music"}
            << QStringList{"\u201c/b/Photos\u201d", "\u201c/a/Photos\u201d"} << true;
        QTest::newRow("a file of the folder's name")
            << QStringList{"/a/Photos"} << QStringList{"/b/x/Photos"} << QStringList{"/a/Photos"}
            << QStringList{"\u201c/b/x/Photos\u201d"} << true;
        // Nothing is added here; the clash is already in the stored job. It is shown and not
        // repaired, and unlike a refused addition it holds Save back.
        QTest::newRow("a stored pair waits for one to go")
            << QStringList{"/a/Photos", "/b/Photos"} << QStringList{}
            << QStringList{"/a/Photos", "/b/Photos"}
            << QStringList{"\u201c/a/Photos\u201d and \u201c/b/Photos\u201d", "Remove one"}
            << false;
    }
    void editorRefusesASecondSourceOfOneDeviceFolder() {
        QFETCH(QStringList, stored);
        QFETCH(QStringList, added);
        QFETCH(QStringList, kept);
        QFETCH(QStringList, noticeNames);
        QFETCH(bool, canSave);
        auto paths = [](const QStringList& list) {
            std::vector<std::string> out;
            for (const auto& p : list) {
                out.push_back(p.toStdString());
            }
            return out;
        };
        auto job = localJob();
        job.remoteDir = "/Backups";
        job.sourcePaths = paths(stored);
        // No share listing is run in this test. Until an answer has come the stored share is not
        // taken as missing, so the sources alone decide about Save in these rows.
        auto s = JobEditorState::opening(job);
        s.addLocalSources(paths(added));
        QCOMPARE(s.profile.sourcePaths, paths(kept));
        const auto notice = s.sourceNotice();
        // A mismatch leaves the method here, so the loop below reads only a notice that exists;
        // with no expected names it does not run.
        QCOMPARE(notice.has_value(), !noticeNames.isEmpty());
        for (const auto& name : noticeNames) {
            QVERIFY2(notice->contains(name), qPrintable(*notice));
        }
        QCOMPARE(s.canSave(), canSave);
        // Removing a source clears the refusal; what remains decides.
        s.removeLocalSource(s.profile.sourcePaths.size() - 1);
        QVERIFY(!s.sourceNotice());
        // The first row keeps one path and has none after the removal, which is the case for the
        // second condition. The stored pair is left with "/a/Photos" alone and can be saved.
        QVERIFY(s.canSave() || s.profile.sourcePaths.empty());
    }

    void editorServerSelection() {
        auto s = JobEditorState::opening(localJob());
        s.profile.remoteDir = "/Backups";
        // Another device changes the id and the name only. The share and the folder stay, and the
        // next listing finds out whether the new device has that share.
        s.applyServerSelection("S2", twoDevices());
        QCOMPARE(s.profile.serverName, std::string("Office NAS"));
        QCOMPARE(s.profile.driveName, std::string("Media"));
        QCOMPARE(s.profile.remoteDir, std::string("/Backups"));
        // For an id that is not in the list the name is emptied, so the old device's name does not
        // stay beside the new id.
        s.applyServerSelection("gone", twoDevices());
        QCOMPARE(s.profile.serverName, std::string());
    }

    // The answers a share listing may get, each for a job with and one without a share.
    void editorShareListing_data() {
        QTest::addColumn<QString>("driveName");
        QTest::addColumn<int>("answer");
        QTest::addColumn<QStringList>("names");
        QTest::addColumn<QString>("driveAfter");
        QTest::addColumn<QStringList>("shares");
        QTest::addColumn<bool>("missing");
        QTest::addColumn<bool>("notice");
        QTest::addColumn<QStringList>("entries");
        using K = ShareAnswer::Kind;
        // The device names "beta" first while the sorted list begins with "Alpha". A row that
        // expects "Alpha" to be picked thus shows that the choice is made after sorting.
        const QStringList device{"beta", "Alpha", "gamma"};
        const QStringList sorted{"Alpha", "beta", "gamma"};
        QTest::newRow("listed, stored share among them")
            << "beta" << int(K::listed) << device << "beta" << sorted << false << false << sorted;
        QTest::newRow("listed, no share yet: the first is picked")
            << "" << int(K::listed) << device << "Alpha" << sorted << false << false << sorted;
        // A stored share that the device does not list is not replaced by another, since that
        // would send the job's files somewhere else unasked. It appears only among the entries, in
        // front, and not in the shares.
        QTest::newRow("listed, stored share missing: kept and marked")
            << "Media" << int(K::listed) << device << "Media" << sorted << true << true
            << (QStringList{"Media (missing)"} + sorted);
        QTest::newRow("listed empty, stored share missing")
            << "Media" << int(K::listed) << QStringList() << "Media" << QStringList() << true
            << true << QStringList{"Media (missing)"};
        // Without a stored share nothing can be missing, but the user is still told that the
        // device has no shares. The dash fills the otherwise empty choice.
        QTest::newRow("listed empty, no share")
            << "" << int(K::listed) << QStringList() << "" << QStringList() << false << true
            << QStringList{"\u2014"};
        // A failed listing says nothing about which shares exist. The stored share is therefore
        // not marked as missing, and Save stays allowed, though the notice reports the failure.
        QTest::newRow("failed: the share is kept")
            << "Media" << int(K::failed) << QStringList() << "Media" << QStringList() << false
            << true << QStringList{"Media"};
        QTest::newRow("failed, no share")
            << "" << int(K::failed) << QStringList() << "" << QStringList() << false << true
            << QStringList{"\u2014"};
        QTest::newRow("no such device: the share is kept")
            << "Media" << int(K::noDevice) << QStringList() << "Media" << QStringList() << false
            << false << QStringList{"Media"};
    }
    void editorShareListing() {
        QFETCH(QString, driveName);
        QFETCH(int, answer);
        QFETCH(QStringList, names);
        QFETCH(QString, driveAfter);
        QFETCH(QStringList, shares);
        QFETCH(bool, missing);
        QFETCH(bool, notice);
        QFETCH(QStringList, entries);
        auto job = localJob();
        job.driveName = driveName.toStdString();
        auto s = JobEditorState::opening(job);
        const auto n = s.beginShareListing();
        QVERIFY(n && s.loadingShares);
        QCOMPARE(s.shareEntries().front().label, QStringLiteral("Loading\u2026"));
        // The error text is set for every row, also for those with a successful answer. The first
        // row still expects no notice, so it is the kind of the answer that counts.
        ShareAnswer a{.kind = ShareAnswer::Kind(answer), .error = "no route to host"};
        for (const auto& name : names) {
            a.names.push_back(name.toStdString());
        }
        QVERIFY(s.finishShareListing(*n, "S1", a));
        QVERIFY(!s.loadingShares);
        QCOMPARE(QString::fromStdString(s.profile.driveName), driveAfter);
        QStringList listedNames;
        for (const auto& name : s.shares) {
            listedNames << QString::fromStdString(name);
        }
        QCOMPARE(listedNames, shares);
        QCOMPARE(s.shareMissing(), missing);
        QCOMPARE(s.shareNotice().has_value(), notice);
        QStringList labels;
        for (const auto& e : s.shareEntries()) {
            labels << e.label;
        }
        QCOMPARE(labels, entries);
        // Save needs a share that is not known to be missing: "Media" after a failed listing will
        // do, "Media" after a listing without it will not.
        QCOMPARE(s.canSave(), !driveAfter.isEmpty() && !missing);
        if (missing) {
            // Choosing a listed share ends it.
            if (!s.shares.empty()) {
                s.chooseShare(s.shares.front());
                QVERIFY(!s.shareMissing() && s.canSave());
            }
        }
    }

    void editorStaleShareListings() {
        auto s = JobEditorState::opening(localJob());
        // Each listing gets its own number, and an answer counts only while its number is the
        // current one. Choosing another device and starting again makes this first number stale.
        const auto first = s.beginShareListing();
        s.applyServerSelection("S2", twoDevices());
        const auto second = s.beginShareListing();
        // The first device's late answer is dropped; the listing of the second still runs.
        QVERIFY(!s.finishShareListing(*first, "S1",
                                      {.kind = ShareAnswer::Kind::listed, .names = {"Other"}}));
        // The dropped answer must not end the loading state either, or the editor would show the
        // second device as listed before it has answered.
        QVERIFY(s.loadingShares);
        QVERIFY(s.shares.empty());
        QVERIFY(s.finishShareListing(*second, "S2",
                                     {.kind = ShareAnswer::Kind::listed, .names = {"Media"}}));
        QCOMPARE(s.shares, std::vector<std::string>{"Media"});
        // A listing abandoned when the sheet closes writes nothing.
        const auto third = s.beginShareListing();
        s.abandonShareListing();
        QVERIFY(!s.finishShareListing(*third, "S2", {.kind = ShareAnswer::Kind::failed}));
        // Even a failure that arrives after abandoning leaves no error behind.
        QVERIFY(!s.shareError);
        // Without a device there is nothing to ask.
        s.applyServerSelection("", twoDevices());
        QVERIFY(!s.beginShareListing());
        // The second device's shares are cleared as well, so they are not offered for a job
        // without a device. The job's own share name stays.
        QVERIFY(s.shares.empty() && !s.loadingShares);
        QCOMPARE(s.profile.driveName, std::string("Media"));
    }

    void editorCanSave_data() {
        QTest::addColumn<PushProfile>("job");
        QTest::addColumn<bool>("canSave");
        // Each job's device lists the share "Media", except where the job has none: then the
        // device lists none either (else the listing picks the first).
        QTest::newRow("complete") << localJob() << true;
        auto p = localJob();
        p.sourcePaths.clear();
        QTest::newRow("local without paths") << p << false;
        // The paths matter only for a local source. With a share id set the share itself is the
        // source, even without a folder on it.
        p.smbShareID = "X";
        QTest::newRow("SMB without paths") << p << true;
        p = localJob();
        p.name = "";
        QTest::newRow("empty name") << p << false;
        // The name is checked for being empty and is not trimmed first, so spaces are enough.
        p.name = "   ";
        QTest::newRow("name of spaces") << p << true;
        p = localJob();
        p.serverID = "";
        QTest::newRow("no device") << p << false;
        p = localJob();
        p.driveName = "";
        QTest::newRow("no share") << p << false;
        p = localJob();
        // An empty folder does not hold Save back because saved() writes it as "/", which
        // editorSave checks.
        p.remoteDir = "";
        QTest::newRow("empty folder") << p << true;
    }
    void editorCanSave() {
        QFETCH(PushProfile, job);
        QFETCH(bool, canSave);
        const std::vector<std::string> shares =
            job.driveName.empty() ? std::vector<std::string>{} : std::vector<std::string>{"Media"};
        QCOMPARE(listed(job, shares).canSave(), canSave);
    }

    void editorSave() {
        auto p = localJob();
        p.remoteDir = "";
        p.serverName = "";
        p.lastRun = 10.0;
        p.lastResult = "Cancelled";
        auto s = listed(p, {"Media"});
        // The list of devices is handed to saved() so that it can fill in the name by id: S1 gives
        // "Home NAS" although the job held an empty name.
        const auto saved = s.saved(twoDevices());
        QCOMPARE(saved.remoteDir, std::string("/"));
        QCOMPARE(saved.serverName, std::string("Home NAS"));
        // On this optional the negation asks whether a value is set, not whether it is false. A
        // job that never had the setting must not get one just by being saved.
        QVERIFY(!saved.pruneOrphans);
        // Editing keeps the last run and the id, unlike duplicating. The id is what lets the store
        // replace the job in place.
        QCOMPARE(saved.lastRun, p.lastRun);
        QCOMPARE(saved.id, p.id);
        s.profile.pruneOrphans = true;
        // Switching on and off again leaves an explicit false, which is not the same as the unset
        // value checked above.
        s.profile.pruneOrphans = false;
        QCOMPARE(s.saved({}).pruneOrphans, std::optional<bool>(false));
        s.applyServerSelection("gone", twoDevices());
        QCOMPARE(s.saved(twoDevices()).serverName, std::string());
    }
};

// The rules need no widget, so an application object without a GUI is enough and no display is
// needed. A test that creates a widget does not belong here, since Qt aborts when there is no
// QApplication.
QTEST_GUILESS_MAIN(SyncRulesTest)
#include "SyncRulesTest.moc"
