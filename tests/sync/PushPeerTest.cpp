// The push engine against the real peers: the Drive emulator as the device, the test run's smbd and
// sshd as sources. Each source's walk and lines, pruning with the same fixture on all three
// sources, the faults the engine mends (a file facing a device folder, links, listing failures,
// names that are no single component, names that share one device name or are not UTF-8, a source
// that lists nothing, a device folder fed by two source folders, unattended host keys), the
// emulator's fault hooks inside a run, cancellation, the early failures and the per-folder listing
// that answers the checks.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "app/sftp/engine/SFTPConnectionStore.h"
#include "app/smb/engine/SMBConnectionStore.h"
#include "app/staging/DownloadStaging.h"
#include "app/sync/engine/PushEngine.h"
#include "app/sync/engine/SyncLog.h"
#include "app/transfers/FinderDomains.h"
#include "platform/Defaults.h"
#include "tests/sftp/FakeSFTPLink.h"
#include "tests/support/DriveEmulator.h"
#include "tests/support/FileBytes.h"
#include "tests/support/MemoryKeychain.h"
#include "tests/support/TestEnv.h"

namespace tarnwick::app {
namespace {

namespace fs = std::filesystem;
using test::readText;
using test::writeText;

// A client whose folder listing a test can make throw, and that tells a test of each folder made.
class ScriptedClient : public kit::UnifiDriveClient {
public:
    using UnifiDriveClient::UnifiDriveClient;
    // Both hooks run before the request is sent, so an exception thrown here leaves the call as if
    // the listing had failed, and the emulator never sees it. An empty hook is skipped.
    std::function<void(const std::string&)> beforeList;
    std::function<void(const std::string&)> beforeMkdir;
    void mkdir(const std::string& driveName, const std::string& path,
               std::stop_token stop) override {
        if (beforeMkdir) {
            beforeMkdir(path);
        }
        // The hook has already run at this point, so a test can change the source tree at the
        // moment the engine is about to make the matching device folder.
        UnifiDriveClient::mkdir(driveName, path, stop);
    }
    std::vector<kit::DriveNode> list(const std::string& driveID, const std::string& path,
                                     std::stop_token stop) override {
        if (beforeList) {
            beforeList(path);
        }
        return UnifiDriveClient::list(driveID, path, stop);
    }
};

// Stands in for the Finder side: mounting does nothing, no domain is ever reported as mounted, and
// each change signal is kept as one string of domain, drive and path, with an absent drive or path
// as an empty part.
class RecordingFinder : public FinderDomains {
public:
    void mount(const kit::ServerConnection&) override {}
    void remove(const std::string&) override {}
    void reconcile(const std::set<std::string>&) override {}
    bool isMounted(const std::string&) override { return false; }
    std::set<std::string> mountedServerIDs() override { return {}; }
    void signalChange(const std::string& domain, const std::optional<std::string>& drive,
                      const std::optional<std::string>& path) override {
        signals.push_back(domain + " " + drive.value_or("") + " " + path.value_or(""));
    }
    std::vector<std::string> signals;
};

// The lines of a log without their stamps.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) {
        // The stamp takes the first 21 characters. A line no longer than that is kept whole, so an
        // odd line still shows up in a failed comparison.
        out.push_back(l.size() > 21 ? l.substr(21) : l);
    }
    return out;
}

bool hasLine(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The prefix decides what is counted: "PRUNE" takes in PRUNE-SKIP lines as well, while "PRUNE"
// followed by its two spaces counts removals alone.
std::size_t countPrefix(const std::vector<std::string>& lines, const std::string& prefix) {
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& l) { return l.starts_with(prefix); });
}

// Follows the summary in a run's result. Tests append it to an expected summary to show that
// nothing else was counted: "skipped 4" with this behind it cannot be "skipped 4, failed 1".
const std::string dot = "  \u00b7  ";

// Holds one emulated device and a source tree on each real server. A test fills the trees on disk,
// builds a job with one of the job helpers, runs it through push() and then checks the result, the
// log lines and the device folder. Hooks and switches such as beforeList, noDevice and sftpLink
// must be set before push(), since the engine is built inside it.
class PushPeerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The test's name goes into both server folders, so tests that share the servers do not
        // see each other's files.
        const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        sshTree = fs::path(test::requireEnv("TARNWICK_SSH_ROOT")) / ("push-" + name);
        smbFolder = "push-" + name;
        smbTree = fs::path(test::requireEnv("TARNWICK_SMB_ROOT")) / smbFolder;
        for (const auto& t : {sshTree, smbTree}) {
            // A run that was broken off may have left its tree behind, and a leftover file would
            // be pushed and change the counters.
            fs::remove_all(t);
            fs::create_directories(t);
        }
        // No id is passed, so a new entry is made and its id kept for the jobs. The saved path is
        // this test's tree, which is where an SFTP job starts when it sets no path of its own.
        serverID = sftpStore
                       .upsertServer(std::nullopt, "peer", "127.0.0.1",
                                     std::stoi(test::requireEnv("TARNWICK_SSH_PORT")),
                                     test::requireEnv("TARNWICK_SSH_USER"),
                                     test::requireEnv("TARNWICK_SSH_PASSWORD"), sshTree.string())
                       .id;
        // The share is saved with an empty path, unlike the SFTP server; smbJob() names this
        // test's folder in the job instead.
        shareID = smbStore
                      .upsertShare(std::nullopt, "peer", "127.0.0.1",
                                   std::stoi(test::requireEnv("TARNWICK_SMB_PORT")),
                                   test::requireEnv("TARNWICK_SMB_SHARE"),
                                   test::requireEnv("TARNWICK_SMB_USER"),
                                   test::requireEnv("TARNWICK_SMB_PASSWORD"), "")
                      .id;
        fs::create_directories(device() / "Backup");
    }
    void TearDown() override {
        fs::remove_all(sshTree);
        fs::remove_all(smbTree);
    }

    // Each call builds a new engine, so what one run can hand to the next lies outside it: the
    // device's files, the stores and the known hosts file.
    PushEngine engine() {
        PushEngine::Options o;
        // The server id is ignored: whatever device a job names, it gets the emulator. That is why
        // the id "nas" in job() needs no saved entry.
        o.makeClient = [this](const std::string&) -> std::shared_ptr<kit::UnifiDriveClient> {
            if (noDevice) {
                return nullptr;
            }
            auto c = std::make_shared<ScriptedClient>(em.baseURL() + "/", em.username(),
                                                      em.password(), "local", false);
            // The client's waits between tries return at once, so tests that inject several
            // failures do not sit through them.
            c->setRetrySleeper([](std::chrono::milliseconds, std::stop_token) {});
            // The hooks are copied into the client here, so one that is set after the client was
            // made has no effect on that run.
            c->beforeList = beforeList;
            c->beforeMkdir = beforeMkdir;
            return c;
        };
        o.smbCredentials = [this](const std::string& id) { return smbStore.credentials(id); };
        o.sftpCredentials = [this](const std::string& id) { return sftpStore.credentials(id); };
        // The file lies in this test's scratch folder: the host key is unknown at the first
        // connection, yet one accepted by a run is still there for the next engine.
        o.sftp.knownHostsFile = scratch.path() / "known_hosts";
        // At 65,536 bytes a read, a file of 3,000,000 bytes takes at least 46 reads, which gives a
        // stop request room to arrive before the last one.
        o.smb.readSize = 64 * 1024;
        o.sftp.makeLink = sftpLink;  // several reads a file, so a stop can fall between two
        o.finder = &finder;
        o.log = &log;
        return PushEngine(o);
    }

    struct Outcome {
        std::string result;
        std::vector<std::string> lines;
    };
    // Runs the job to its end and returns its result with the lines of this run alone. The log
    // must be idle before it is read, or late lines would be missed. It is then cleared, and the
    // clearing awaited, so that a second push of the same job does not see the first one's lines.
    Outcome push(const PushProfile& job, const PushRun& run = {}) {
        const std::string result = engine().push(job, run);
        log.waitIdle();
        auto lines = linesOf(log.read(job.id));
        log.clear(job.id);
        log.waitIdle();
        return {result, lines};
    }

    // The part common to each kind of job: where it goes. The helpers below add where it comes
    // from, and a test may change the policy, pruning or paths before it pushes.
    PushProfile job() {
        auto p = PushProfile::make();
        p.name = "Job";
        p.serverID = "nas";
        p.serverName = "NAS";
        p.driveName = "Media";
        p.remoteDir = "/Backup";
        return p;
    }
    PushProfile localJob(std::vector<std::string> paths) {
        auto p = job();
        p.sourcePaths = std::move(paths);
        return p;
    }
    PushProfile smbJob() {
        auto p = job();
        p.smbShareID = shareID;
        p.smbShareName = "share";
        p.smbPath = smbFolder;
        return p;
    }
    PushProfile sftpJob() {
        auto p = job();
        p.sftpServerID = serverID;
        p.sftpServerName = "peer";
        return p;
    }

    // The folder on disk behind the emulated share. Tests arrange and inspect the device through
    // it directly, without going through the client.
    fs::path device() const { return em.drivePath("Media"); }

    // One job on each kind of source, over a source folder of its own: for the local source a
    // folder of that name, pushed to /Backup/<name>; the SMB and SFTP ones push to /Backup.
    struct Source {
        const char* what;
        fs::path tree;
        std::function<PushProfile()> job;
        // The device folder that the source's own top maps to, so one expectation can be written
        // for the three sources.
        std::string remote;
    };
    std::vector<Source> everySource(const std::string& localName) {
        // Nothing is created here: for the local source the caller has to make the folder. The
        // path is captured by value, as the job is built after this function has returned.
        const fs::path localTree = local.path() / localName;
        return {
            {"local", localTree, [this, localTree] { return localJob({localTree.string()}); },
             "/Backup/" + localName},
            {"SMB", smbTree, [this] { return smbJob(); }, "/Backup"},
            {"SFTP", sshTree, [this] { return sftpJob(); }, "/Backup"},
        };
    }

    // The order of these members matters, since they are built from top to bottom: defaults needs
    // the scratch path, the log needs defaults, and both stores need the keychain. The engine gets
    // plain pointers to finder and log, which live as long as the test.
    test::DriveEmulator em;
    test::TempDir scratch{"push"};
    test::TempDir local{"source"};
    platform::Defaults defaults{scratch.path() / "defaults.json"};
    SyncLog log{SyncLog::Options{scratch.path() / "jobs", &defaults}};
    platform::MemoryKeychain keychain;
    SFTPConnectionStore sftpStore{keychain};
    SMBConnectionStore smbStore{keychain};
    RecordingFinder finder;
    std::function<void(const std::string&)> beforeList;
    std::function<void(const std::string&)> beforeMkdir;
    bool noDevice = false;
    std::function<std::unique_ptr<SFTPLink>()> sftpLink;  // none: libssh
    fs::path sshTree, smbTree;
    std::string smbFolder, serverID, shareID;
};

// These runs end before any source is walked, so an empty source list will do. The one log line
// repeats the whole result; with no START line there is no DONE line either, and Finder is not
// signalled.
TEST_F(PushPeerTest, EarlyFailuresWriteOneFailLineAndNoStart) {
    struct Case {
        const char* what;
        std::function<void(PushProfile&)> arrange;
        std::string result;
    };
    const Case cases[] = {
        {"no saved device", [this](PushProfile&) { noDevice = true; }, "Connection unavailable"},
        {"the share lists fail",
         [this](PushProfile&) { em.failNext(test::RequestKind::drives, 500, 3); },
         "Could not reach 'NAS': "},
        {"a share that differs in case", [](PushProfile& p) { p.driveName = "media"; },
         "Share 'media' not found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The first case switches the device off, so the switch is put back before each case.
        noDevice = false;
        auto p = localJob({});
        c.arrange(p);
        const auto out = push(p);
        // Just the start is compared, because the cause behind "Could not reach" is worded
        // elsewhere; the log line is then checked against the full result.
        EXPECT_TRUE(out.result.starts_with(c.result)) << out.result;
        ASSERT_EQ(out.lines.size(), 1u);
        EXPECT_EQ(out.lines[0], "FAIL  '" + p.name + "': " + out.result);
        // Failures that the run did not use up would otherwise hit the next case.
        em.clearFaults();
    }
    EXPECT_TRUE(finder.signals.empty());
}

TEST_F(PushPeerTest, LocalWalkPushesVisibleEntriesUnderComposedNamesAndARerunOnlyLists) {
    const fs::path photos = local.path() / "Photos";
    fs::create_directories(photos / "Sub");
    fs::create_directories(photos / ".git");
    writeText(photos / "a.jpg", "jpeg bytes");
    writeText(photos / ".hidden", "no");
    writeText(photos / ".git" / "x", "no");
    writeText(photos / "Sub" / "b.txt", "bee");
    // The name is spelled with a plain e followed by the combining accent U+0301. On the device it
    // must appear with the single character U+00E9, the bytes C3 A9.
    writeText(photos / "Cafe\xCC\x81.txt", "decomposed");
    writeText(local.path() / "notes.txt", "notes");
    auto p = localJob({photos.string(), (local.path() / "notes.txt").string()});
    const auto first = push(p);
    EXPECT_EQ(first.lines.front(),
              "==== START 'Job'  2 local source(s)  ->  NAS \u00b7 Media:/Backup");
    EXPECT_TRUE(hasLine(first.lines, "PUSH  /Backup/Photos/a.jpg"));
    EXPECT_TRUE(hasLine(first.lines, "PUSH  /Backup/Photos/Sub/b.txt"));
    EXPECT_TRUE(hasLine(first.lines, "PUSH  /Backup/Photos/Caf\xC3\xA9.txt"));
    EXPECT_TRUE(hasLine(first.lines, "PUSH  /Backup/notes.txt"));
    // Four visible files add up to the size shown: 10 bytes of a.jpg, 3 of b.txt, 10 of the
    // accented file and 5 of notes.txt make 28.
    EXPECT_TRUE(first.result.starts_with("Pushed 4, overwritten 0, skipped 0 (28 bytes)" + dot))
        << first.result;
    EXPECT_EQ(first.lines.back(), "==== DONE  'Job':  " + first.result);
    EXPECT_EQ(readText(device() / "Backup" / "Photos" / "Caf\xC3\xA9.txt"), "decomposed");
    EXPECT_EQ(readText(device() / "Backup" / "Photos" / "Sub" / "b.txt"), "bee");
    EXPECT_FALSE(fs::exists(device() / "Backup" / "Photos" / ".git"));
    EXPECT_FALSE(fs::exists(device() / "Backup" / "Photos" / ".hidden"));
    // One signal covers the whole run and names the job's target folder, not each file or
    // subfolder.
    ASSERT_EQ(finder.signals.size(), 1u);
    EXPECT_EQ(finder.signals[0], "nas " + em.driveID("Media") + " /Backup");

    // Forgets the first run's requests, so the counts below belong to the rerun alone.
    em.clearRequests();
    const auto again = push(p);
    EXPECT_TRUE(again.result.starts_with("Pushed 0, overwritten 0, skipped 4" + dot));
    EXPECT_EQ(countPrefix(again.lines, "SKIP  "), 4u);
    // The checks come from one listing per device folder: no per-file lookups, no folder made
    // again below the top.
    EXPECT_TRUE(em.requests(test::RequestKind::stat).empty());
    EXPECT_EQ(em.requests(test::RequestKind::mkdir).size(), 1u);
    // The three folders are /Backup for notes.txt, /Backup/Photos and /Backup/Photos/Sub.
    EXPECT_EQ(em.requests(test::RequestKind::list).size(), 3u);

    // A folder whose listing fails is answered by per-file checks, with the same decisions.
    em.failNext(test::RequestKind::list, 500, 1);
    // The failure is already armed; clearing the requests leaves just those of the fallback run to
    // be looked at.
    em.clearRequests();
    const auto fallback = push(p);
    EXPECT_EQ(countPrefix(fallback.lines, "SKIP  "), 4u);
    EXPECT_FALSE(em.requests(test::RequestKind::stat).empty());
}

// The files are chosen so that the policies disagree: same.txt has 5 bytes on both sides,
// older-remote.txt has 3 at the source and 5 on the device, and folder.txt faces a folder. All
// three device items are dated a day back.
TEST_F(PushPeerTest, DecisionsFollowThePolicyAndAFileNeverReplacesADeviceFolder) {
    const fs::path src = local.path() / "Docs";
    fs::create_directories(src);
    writeText(src / "same.txt", "12345");
    writeText(src / "older-remote.txt", "new");
    writeText(src / "folder.txt", "file facing a folder");
    fs::create_directories(device() / "Backup" / "Docs" / "folder.txt" / "keep");
    writeText(device() / "Backup" / "Docs" / "folder.txt" / "keep" / "k", "kept");
    writeText(device() / "Backup" / "Docs" / "same.txt", "abcde");
    writeText(device() / "Backup" / "Docs" / "older-remote.txt", "old!!");
    const auto past = fs::file_time_type::clock::now() - std::chrono::hours(24);
    fs::last_write_time(device() / "Backup" / "Docs" / "older-remote.txt", past);
    fs::last_write_time(device() / "Backup" / "Docs" / "same.txt", past);
    // The folder is made old as well, so that newer wins does want to upload over it and has to
    // stop at the folder.
    fs::last_write_time(device() / "Backup" / "Docs" / "folder.txt", past);
    struct Case {
        PushProfile::Policy policy;
        std::vector<std::string> expected;
    };
    // The order of the cases counts, as they share one device folder. The size case replaces
    // older-remote.txt, which is why newer wins then finds it up to date and skips it, while
    // same.txt still has its old date. With add missing only, a folder of that name is simply an
    // item that exists, so it is a skip and no failure.
    const Case cases[] = {
        {PushProfile::Policy::addMissingOnly,
         {"SKIP  /Backup/Docs/same.txt", "SKIP  /Backup/Docs/older-remote.txt",
          "SKIP  /Backup/Docs/folder.txt"}},
        {PushProfile::Policy::sizeDiffers,
         {"SKIP  /Backup/Docs/same.txt", "OVERWRITE  /Backup/Docs/older-remote.txt",
          "FAIL  /Backup/Docs/folder.txt: a folder is in the way"}},
        {PushProfile::Policy::newerWins,
         {"OVERWRITE  /Backup/Docs/same.txt", "SKIP  /Backup/Docs/older-remote.txt",
          "FAIL  /Backup/Docs/folder.txt: a folder is in the way"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(policyText(c.policy));
        auto p = localJob({src.string()});
        p.policy = c.policy;
        const auto out = push(p);
        for (const auto& line : c.expected) {
            EXPECT_TRUE(hasLine(out.lines, line)) << line;
        }
        // Checked under each policy: neither a skip nor a failure may touch what the device folder
        // holds.
        EXPECT_EQ(readText(device() / "Backup" / "Docs" / "folder.txt" / "keep" / "k"), "kept");
    }
    EXPECT_EQ(readText(device() / "Backup" / "Docs" / "same.txt"), "12345");
}

TEST_F(PushPeerTest, LinksGiveTheTargetsSizeTimeAndBytesAndLinksToFoldersAreSkipped) {
    const fs::path src = local.path() / "Src";
    fs::create_directories(src);
    fs::create_directories(local.path() / "elsewhere");
    writeText(local.path() / "target.bin", "the target's bytes");
    fs::create_symlink(local.path() / "target.bin", src / "link.bin");
    fs::create_directory_symlink(local.path() / "elsewhere", src / "folder-link");
    fs::create_directory_symlink(local.path() / "elsewhere", local.path() / "top-link");
    // The device already has a folder under the link's name, with an item that the source lacks. A
    // prune that took the link for a source folder would remove it.
    fs::create_directories(device() / "Backup" / "top-link");
    writeText(device() / "Backup" / "top-link" / "orphan", "stays");
    auto p = localJob({src.string(), (local.path() / "top-link").string()});
    // With this policy the rerun compares sizes. It skips link.bin only if the size used is that
    // of the target's 18 bytes and not that of the link itself.
    p.policy = PushProfile::Policy::sizeDiffers;
    p.pruneOrphans = true;
    const auto first = push(p);
    EXPECT_EQ(readText(device() / "Backup" / "Src" / "link.bin"), "the target's bytes");
    EXPECT_TRUE(
        hasLine(first.lines, "SKIP  /Backup/Src/folder-link: a link to a folder is not followed"));
    EXPECT_TRUE(hasLine(first.lines, "SKIP  /Backup/top-link: a link to a folder is not followed"));
    EXPECT_FALSE(fs::exists(device() / "Backup" / "Src" / "folder-link"));
    // The top-level link is no folder to the push, so it is none to the prune either.
    EXPECT_TRUE(fs::exists(device() / "Backup" / "top-link" / "orphan"));
    const auto again = push(p);
    EXPECT_TRUE(hasLine(again.lines, "SKIP  /Backup/Src/link.bin"));
}

// Covers both ways a local source can be missing: a path that is gone from the start, and a
// subfolder that vanishes during the run. The first is reported under its device path, the second
// under its source path.
TEST_F(PushPeerTest, ASourceThatCannotBeReadIsCountedWithALineNamingTheCause) {
    const std::string gone = (local.path() / "gone").string();
    auto out = push(localJob({gone}));
    EXPECT_NE(out.result.find(", failed 1"), std::string::npos) << out.result;
    EXPECT_EQ(countPrefix(out.lines, "FAIL  /Backup/gone: could not open"), 1u);

    // A folder that goes away after its parent was listed cannot be listed itself.
    const fs::path top = local.path() / "Top";
    fs::create_directories(top / "Sub");
    writeText(top / "Sub" / "x", "x");
    // The engine makes the device folder for Sub after it has listed Top and before it lists Sub.
    // Removing Sub right there opens the gap on each run without any timing.
    beforeMkdir = [&](const std::string& path) {
        if (path == "/Backup/Top/Sub") {
            fs::remove_all(top / "Sub");
        }
    };
    out = push(localJob({top.string()}));
    EXPECT_TRUE(out.result.starts_with("Pushed 0, overwritten 0, skipped 0, failed 1"))
        << out.result;
    EXPECT_EQ(
        countPrefix(out.lines, "FAIL  " + (top / "Sub").string() + ": could not list folder: "), 1u)
        << ::testing::PrintToString(out.lines);
}

TEST_F(PushPeerTest, UploadFaultsInsideARunLeaveWholeFilesOrNoneAndTheRightCounters) {
    const fs::path src = local.path() / "Big";
    fs::create_directories(src);
    writeText(src / "a.bin", test::patternText(300000));
    // The same job is used twice. By the second run a.bin is on the device and counts as skipped,
    // so the one failure belongs to b.bin.
    auto p = localJob({src.string()});
    // A connection cut mid-chunk is resumed by the client: the file arrives whole.
    em.dropRequestAfter(test::RequestKind::tusPatch, 100000);
    auto out = push(p);
    EXPECT_TRUE(out.result.starts_with("Pushed 1, overwritten 0, skipped 0")) << out.result;
    EXPECT_EQ(readText(device() / "Backup" / "Big" / "a.bin"), test::patternText(300000));
    // Every chunk refused: the file fails and nothing is placed.
    writeText(src / "b.bin", test::patternText(1000, 3));
    // Twenty refusals are more than the client's tries for this small file, so the upload gives up
    // and does not recover.
    em.failNext(test::RequestKind::tusPatch, 500, 20);
    out = push(p);
    EXPECT_NE(out.result.find("skipped 1, failed 1"), std::string::npos) << out.result;
    EXPECT_EQ(countPrefix(out.lines, "FAIL  /Backup/Big/b.bin: "), 1u);
    EXPECT_FALSE(fs::exists(device() / "Backup" / "Big" / "b.bin"));
}

// The file in flight is counted as failed, and the two not yet begun are counted nowhere. The run
// still closes with its DONE line, and the device folder made for the files stays, empty.
TEST_F(PushPeerTest, CancellingDuringAnUploadFailsThatFileAndStartsNoOther) {
    const fs::path src = local.path() / "Many";
    fs::create_directories(src);
    for (int i = 0; i < 3; ++i) {
        writeText(src / ("f" + std::to_string(i)), test::patternText(2'000'000, i));
    }
    std::stop_source stop;
    PushRun run;
    run.stop = stop.get_token();
    run.onProgress = [&](const std::string& text) {
        // The stop is asked for from the progress callback, at the first text that reports an
        // upload, so it falls inside the first file whichever of the three that is.
        if (text.starts_with("Uploading ")) {
            stop.request_stop();
        }
    };
    // Slows the chunk requests down, so the upload is still going on when the stop is noticed.
    em.delay(test::RequestKind::tusPatch, 200, 5);
    const auto out = push(localJob({src.string()}), run);
    EXPECT_TRUE(out.result.starts_with("Pushed 0, overwritten 0, skipped 0, failed 1"))
        << out.result;
    EXPECT_EQ(countPrefix(out.lines, "FAIL  "), 1u);
    EXPECT_EQ(out.lines.back(), "==== DONE  'Job':  " + out.result);
    EXPECT_TRUE(fs::is_empty(device() / "Backup" / "Many"));
}

// On this source a leading dot does not hide a file, unlike in the local and SFTP walks. What is
// left out is what the server reports as hidden.
TEST_F(PushPeerTest, SMBWalkSkipsHiddenEntriesAndStagesCopiesUnderAFixedName) {
    fs::create_directories(smbTree / "Docs");
    writeText(smbTree / "visible.txt", "visible");
    writeText(smbTree / ".dotfile", "dot names are pushed");
    // This name has no leading dot, so nothing in the name itself can explain why it is missing
    // from the device.
    writeText(smbTree / "hidden-file", "hidden by attribute");
    writeText(smbTree / "Docs" / "a.txt", "docs a");
    writeText(smbTree / "empty", "");
    auto p = smbJob();
    const auto out = push(p);
    EXPECT_EQ(out.lines.front(),
              "==== START 'Job'  SMB share/" + smbFolder + "  ->  NAS \u00b7 Media:/Backup");
    EXPECT_TRUE(hasLine(out.lines, "LIST  " + smbFolder));
    EXPECT_TRUE(hasLine(out.lines, "LIST  " + smbFolder + "/Docs"));
    EXPECT_TRUE(hasLine(out.lines, "GET   " + smbFolder + "/Docs/a.txt  (6 bytes)"));
    // The four are visible.txt, .dotfile, Docs/a.txt and the empty file.
    EXPECT_TRUE(out.result.starts_with("Pushed 4, overwritten 0, skipped 0")) << out.result;
    EXPECT_EQ(readText(device() / "Backup" / "Docs" / "a.txt"), "docs a");
    EXPECT_EQ(readText(device() / "Backup" / ".dotfile"), "dot names are pushed");
    EXPECT_EQ(readText(device() / "Backup" / "empty"), "");
    EXPECT_FALSE(fs::exists(device() / "Backup" / "hidden-file"));
    // An empty file still goes through a real upload, with a checksum over no bytes; the CRC-32 of
    // nothing is 0, written as eight zeros.
    bool crcOfNothing = false;
    for (const auto& u : em.uploads()) {
        EXPECT_TRUE(u.accepted) << u.filename;
        crcOfNothing = crcOfNothing || (u.filename == "empty" && u.checksum == "00000000");
    }
    EXPECT_TRUE(crcOfNothing);
    // The downloaded copies must be gone after the run. The folder for them may be missing or
    // empty, as either means nothing was left behind.
    EXPECT_TRUE(!fs::exists(downloadTempRoot()) || fs::is_empty(downloadTempRoot()));
}

// The device is reachable in these cases, so the run starts, counts one failure and ends with a
// DONE line, unlike the early failures. A share that cannot be opened is reported under the device
// folder, a folder that cannot be listed under its own name.
TEST_F(PushPeerTest, SMBSetupFailuresAreCountedWithALineNamingTheCause) {
    struct Case {
        const char* what;
        std::function<void(PushProfile&)> arrange;
        std::string line;
    };
    const Case cases[] = {
        {"share no longer saved", [](PushProfile& p) { p.smbShareID = "gone"; },
         "FAIL  /Backup: SMB share is no longer configured"},
        {"missing folder", [](PushProfile& p) { p.smbPath = "no-such-folder"; },
         "FAIL  no-such-folder: could not list SMB folder: "},
        {"wrong password",
         [this](PushProfile&) {
             // Saves the wrong password under the existing id, so the job still finds its share.
             // Nothing restores the right one, so this case has to stay last.
             smbStore.upsertShare(shareID, "peer", "127.0.0.1",
                                  std::stoi(test::requireEnv("TARNWICK_SMB_PORT")),
                                  test::requireEnv("TARNWICK_SMB_SHARE"),
                                  test::requireEnv("TARNWICK_SMB_USER"), "wrong", "");
         },
         "FAIL  /Backup: could not connect to SMB share: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto p = smbJob();
        c.arrange(p);
        const auto out = push(p);
        EXPECT_TRUE(out.result.starts_with("Pushed 0, overwritten 0, skipped 0, failed 1"))
            << out.result;
        EXPECT_EQ(countPrefix(out.lines, c.line), 1u) << ::testing::PrintToString(out.lines);
        EXPECT_EQ(out.lines.back(), "==== DONE  'Job':  " + out.result);
    }
}

// Names with a leading dot and symbolic links are left out of this walk, which leaves four files:
// notes.txt, zero, big.bin and the accented one. Source paths in the log keep the server's
// spelling, device paths use the composed one.
TEST_F(PushPeerTest, SFTPWalkReadsServerNamesAndWritesComposedOnes) {
    fs::create_directories(sshTree / ".git");
    fs::create_directories(sshTree / "Sub");
    writeText(sshTree / ".env", "secret");
    writeText(sshTree / "notes.txt", "notes");
    writeText(sshTree / "Sub" / "Cafe\xCC\x81.txt", "accent");
    writeText(sshTree / "zero", "");
    writeText(sshTree / "big.bin", test::patternText(1'500'000));
    fs::create_symlink(sshTree / "notes.txt", sshTree / "link.txt");
    auto p = sftpJob();
    const auto out = push(p);
    EXPECT_TRUE(hasLine(out.lines, "LIST  " + sshTree.string()));
    EXPECT_TRUE(hasLine(out.lines, "GET   " + (sshTree / "big.bin").string() + "  (1.5 MB)"));
    EXPECT_TRUE(hasLine(out.lines, "PUSH  /Backup/Sub/Caf\xC3\xA9.txt"));
    EXPECT_TRUE(out.result.starts_with("Pushed 4, overwritten 0, skipped 0")) << out.result;
    EXPECT_EQ(readText(device() / "Backup" / "big.bin"), test::patternText(1'500'000));
    EXPECT_FALSE(fs::exists(device() / "Backup" / ".env"));
    EXPECT_FALSE(fs::exists(device() / "Backup" / "link.txt"));
    const auto again = push(p);
    // The rerun decides from the listings alone: a file that will be skipped is not downloaded
    // first.
    EXPECT_EQ(countPrefix(again.lines, "GET   "), 0u);
    EXPECT_EQ(countPrefix(again.lines, "SKIP  "), 4u);
}

// Three runs over one known hosts file: an unattended one that meets an unknown key and fails, one
// started by hand that accepts the key, and an unattended one that now connects. As each run has a
// new engine, the key must have come from the file.
TEST_F(PushPeerTest, AnUnattendedRunRefusesAHostKeyNotSeenBefore) {
    writeText(sshTree / "a.txt", "a");
    auto p = sftpJob();
    PushRun unattended;
    unattended.unattended = true;
    auto out = push(p, unattended);
    EXPECT_EQ(countPrefix(out.lines, "FAIL  /Backup: could not connect to SFTP: "), 1u);
    // The refused key must not be written down either, or the next unattended run would accept it.
    // A file that was created but is empty is fine.
    EXPECT_FALSE(fs::exists(scratch.path() / "known_hosts") &&
                 !readText(scratch.path() / "known_hosts").empty());
    EXPECT_FALSE(fs::exists(device() / "Backup" / "a.txt"));
    out = push(p);  // started by hand: the key is accepted
    EXPECT_TRUE(out.result.starts_with("Pushed 1")) << out.result;
    out = push(p, unattended);
    EXPECT_TRUE(out.result.starts_with("Pushed 0, overwritten 0, skipped 1")) << out.result;
}

// A server entry that is gone fails before connecting and is reported under the device folder. A
// missing path fails later, at its listing, and is reported under that path.
TEST_F(PushPeerTest, SFTPSetupFailures) {
    auto p = sftpJob();
    p.sftpServerID = "gone";
    auto out = push(p);
    EXPECT_TRUE(hasLine(out.lines, "FAIL  /Backup: SFTP server is no longer configured"));
    p = sftpJob();
    p.sftpPath = (sshTree / "missing").string();
    out = push(p);
    // The server resolves a missing path as it stands; its listing then fails, counted.
    EXPECT_EQ(
        countPrefix(out.lines, "FAIL  " + p.sftpPath.value() + ": could not list SFTP folder: "),
        1u)
        << ::testing::PrintToString(out.lines);
    EXPECT_TRUE(out.result.starts_with("Pushed 0, overwritten 0, skipped 0, failed 1"));
}

// The same fixture on each source: source a.txt and Sub/b.txt; device a.txt, old.txt, Sub/b.txt,
// Sub/c.txt, Gone/x.txt and .DS_Store.
TEST_F(PushPeerTest, PruneMovesOrphansToTheRecycleBinOnEverySource) {
    const auto sources = everySource("data");
    for (const auto& s : sources) {
        SCOPED_TRACE(s.what);
        // The sources share one device, so what the previous one left there is cleared first.
        fs::remove_all(device() / "Backup");
        fs::create_directories(s.tree / "Sub");
        writeText(s.tree / "a.txt", "a");
        writeText(s.tree / "Sub" / "b.txt", "b");
        // The leading slash has to go: joining a path with an absolute one would drop the device
        // part and point at the root of the disk.
        const fs::path r = device() / s.remote.substr(1);
        fs::create_directories(r / "Sub");
        fs::create_directories(r / "Gone");
        for (const auto& f : {"a.txt", "Sub/b.txt", "Gone/x.txt", ".DS_Store"}) {
            writeText(r / f, "kept or not");
        }
        writeText(r / "old.txt", "1234567");
        writeText(r / "Sub" / "c.txt", "123");
        auto p = s.job();
        // The device copies of a.txt and Sub/b.txt differ from the source. This policy leaves them
        // alone, so the lines and counters are about pruning.
        p.policy = PushProfile::Policy::addMissingOnly;
        p.pruneOrphans = true;
        const auto out = push(p);
        std::vector<std::string> pruned;
        for (const auto& l : out.lines) {
            if (l.starts_with("PRUNE")) {
                pruned.push_back(l);
            }
        }
        std::sort(pruned.begin(), pruned.end());
        // Sorted by byte, capitals come before small letters: Gone, Sub, old. The folder Gone is
        // one line and one item; its x.txt gets no line of its own.
        EXPECT_EQ(pruned, (std::vector<std::string>{"PRUNE  " + s.remote + "/Gone",
                                                    "PRUNE  " + s.remote + "/Sub/c.txt",
                                                    "PRUNE  " + s.remote + "/old.txt"}));
        // The bytes are those of the pruned files, 7 for old.txt and 3 for c.txt. The folder Gone
        // counts as an item but adds no size for the file in it.
        EXPECT_NE(out.result.find(", pruned 3 (10 bytes)"), std::string::npos) << out.result;
        EXPECT_TRUE(fs::exists(r / ".DS_Store"));
        EXPECT_TRUE(fs::exists(r / "Sub" / "b.txt"));
        EXPECT_FALSE(fs::exists(r / "Gone"));
        fs::remove_all(s.tree);
        fs::create_directories(s.tree);
    }
}

// Two source folders of one last name share one device folder, whose items each of them lacks in
// part: neither prunes it, on the first run or any later one, and both are pushed, but for a file
// whose device path the other folder's file took.
TEST_F(PushPeerTest, ADeviceFolderFedByTwoSourceFoldersIsNeverPruned) {
    struct Case {
        const char* what;
        std::string first, second;  // the two folders' last names
        std::string top;            // their device folder
    };
    // In the second case the two names differ as bytes and become one only when composed, so the
    // clash has to be looked for among the device names.
    const Case cases[] = {
        {"same name", "Photos", "Photos", "/Backup/Photos"},
        {"composed and decomposed", "Caf\xC3\xA9", "Cafe\xCC\x81", "/Backup/Caf\xC3\xA9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(device() / "Backup");
        const fs::path a = local.path() / "a" / c.first;
        const fs::path b = local.path() / "b" / c.second;
        fs::create_directories(a);
        fs::create_directories(b);
        writeText(a / "x.jpg", "from a");
        writeText(b / "y.jpg", "from b");
        // One relative path in both: the first folder's file takes it, the second's fails.
        writeText(a / "both.jpg", "both, from a");
        writeText(b / "both.jpg", "both, from b");
        const fs::path r = device() / c.top.substr(1);
        fs::create_directories(r);
        writeText(r / "old.jpg", "an orphan of neither");
        auto p = localJob({a.string(), b.string()});
        p.pruneOrphans = true;
        // The second run meets a device folder that already holds files of both sources. To either
        // source alone the other's files look like orphans, which is when a prune would do harm.
        for (int run = 0; run < 2; ++run) {
            SCOPED_TRACE(run);
            const auto out = push(p);
            EXPECT_EQ(countPrefix(out.lines, "PRUNE  "), 0u) << ::testing::PrintToString(out.lines);
            EXPECT_TRUE(hasLine(
                out.lines, "PRUNE-SKIP  " + c.top + ": more than one source folder goes here (" +
                               a.string() + ", " + b.string() +
                               "); nothing was pruned, the device's items were kept"))
                << ::testing::PrintToString(out.lines);
            EXPECT_EQ(out.result.find("pruned"), std::string::npos) << out.result;
            EXPECT_TRUE(hasLine(
                out.lines, "FAIL  " + c.top + "/both.jpg: " + (a / "both.jpg").string() + " and " +
                               (b / "both.jpg").string() + " have the same name on the device"))
                << ::testing::PrintToString(out.lines);
            // The first run pushes x.jpg, y.jpg and the first folder's both.jpg. In the second
            // these three are skipped, and the other both.jpg fails again, so the clash is
            // reported each time.
            EXPECT_TRUE(
                out.result.starts_with(run == 0 ? "Pushed 3, overwritten 0, skipped 0, failed 1"
                                                : "Pushed 0, overwritten 0, skipped 3, failed 1"))
                << out.result;
            EXPECT_EQ(readText(r / "both.jpg"), "both, from a");
            EXPECT_EQ(readText(r / "x.jpg"), "from a");
            EXPECT_EQ(readText(r / "y.jpg"), "from b");
            EXPECT_TRUE(fs::exists(r / "old.jpg"));
        }
        fs::remove_all(local.path() / "a");
        fs::remove_all(local.path() / "b");
    }
    // The same folder named twice is one source: its device folder is pruned as usual.
    const fs::path only = local.path() / "Only";
    fs::create_directories(only);
    writeText(only / "x", "x");
    fs::create_directories(device() / "Backup" / "Only");
    writeText(device() / "Backup" / "Only" / "old", "old");
    // The second path differs just by its trailing slash. It must be seen as the same folder, or
    // the rule for shared device folders would stop the prune.
    auto p = localJob({only.string(), only.string() + "/"});
    p.pruneOrphans = true;
    const auto out = push(p);
    EXPECT_TRUE(hasLine(out.lines, "PRUNE  /Backup/Only/old"))
        << ::testing::PrintToString(out.lines);
    EXPECT_FALSE(fs::exists(device() / "Backup" / "Only" / "old"));
}

// A source folder that lists nothing at all (a disk not mounted at its mount point, a share whose
// mount failed) is no sign that the backup's files were deleted: its device folder is kept whole.
// An empty folder below the source's top is pruned as usual.
TEST_F(PushPeerTest, ASourceThatListsNothingNeverEmptiesItsDeviceFolder) {
    const auto sources = everySource("mnt");
    // The whole text is compared, since it tells the user why nothing was removed and what to do
    // if the folder was emptied on purpose.
    const std::string kept =
        ": the source folder lists nothing while the device folder holds "
        "items; nothing was pruned, the device's items were kept (if the folder was "
        "emptied on purpose, remove them on the device)";
    for (const auto& s : sources) {
        SCOPED_TRACE(s.what);
        // The local job's device folder is a subfolder of /Backup, while the other two push into
        // /Backup itself, so the whole of it is cleared between sources.
        fs::remove_all(device() / "Backup");
        fs::remove_all(s.tree);
        fs::create_directories(s.tree);
        const fs::path r = device() / s.remote.substr(1);
        fs::create_directories(r / "Sub");
        writeText(r / "a.txt", "a");
        writeText(r / "Sub" / "b.txt", "b");
        auto p = s.job();
        p.pruneOrphans = true;
        auto out = push(p);
        EXPECT_EQ(countPrefix(out.lines, "PRUNE  "), 0u) << ::testing::PrintToString(out.lines);
        EXPECT_TRUE(hasLine(out.lines, "PRUNE-SKIP  " + s.remote + kept))
            << ::testing::PrintToString(out.lines);
        // The separator right after the skipped count shows that the kept folder is not counted as
        // a failure.
        EXPECT_TRUE(out.result.starts_with("Pushed 0, overwritten 0, skipped 0" + dot))
            << out.result;
        EXPECT_TRUE(fs::exists(r / "a.txt"));
        EXPECT_TRUE(fs::exists(r / "Sub" / "b.txt"));

        // The top lists an entry: an empty folder below it is pruned, and so is the top's orphan.
        fs::create_directories(s.tree / "Sub");
        // With an entry at the top the source is taken to be there, and the same device folder
        // that was just kept is now pruned. Sub lists nothing, yet b.txt goes, as the rule for
        // empty listings holds at the source's top alone.
        writeText(s.tree / "keep.txt", "k");
        out = push(p);
        EXPECT_TRUE(hasLine(out.lines, "PRUNE  " + s.remote + "/a.txt"));
        EXPECT_TRUE(hasLine(out.lines, "PRUNE  " + s.remote + "/Sub/b.txt"));
        EXPECT_EQ(countPrefix(out.lines, "PRUNE-SKIP  "), 0u);
        EXPECT_FALSE(fs::exists(r / "Sub" / "b.txt"));
        fs::remove_all(s.tree);
        fs::create_directories(s.tree);
    }
}

TEST_F(PushPeerTest, APruneListingThatFailsSkipsThatFolderAndItsSiblingsGoOn) {
    fs::create_directories(sshTree / "Sub");
    fs::create_directories(sshTree / "Other");
    writeText(sshTree / "Sub" / "keep.txt", "so that the push lists /Backup/Sub once");
    fs::create_directories(device() / "Backup" / "Sub");
    fs::create_directories(device() / "Backup" / "Other");
    writeText(device() / "Backup" / "Sub" / "orphan", "x");
    writeText(device() / "Backup" / "Other" / "orphan", "x");
    auto p = sftpJob();
    p.pruneOrphans = true;
    int lists = 0;
    // Listings of other folders pass through and are not counted. The first listing of /Backup/Sub
    // serves the upload checks and must succeed, the second is the prune's.
    beforeList = [&](const std::string& path) {
        // The push phase lists each folder once; the prune's own listing of /Backup/Sub throws.
        if (path == "/Backup/Sub" && ++lists == 2) {
            throw PushError("listing refused");
        }
    };
    const auto out = push(p);
    EXPECT_TRUE(
        hasLine(out.lines, "PRUNE-SKIP  /Backup/Sub: could not list remote (listing refused)"));
    EXPECT_TRUE(hasLine(out.lines, "PRUNE  /Backup/Other/orphan"));
    EXPECT_TRUE(fs::exists(device() / "Backup" / "Sub" / "orphan"));
    // A folder that could not be checked for orphans is skipped with a line, but the failed
    // counter does not move.
    EXPECT_EQ(out.result.find("failed"), std::string::npos) << out.result;
}

// Names of one source folder that would land on one device item (composed and decomposed forms
// of one name, names that are not UTF-8 and so have none of their own) are all failed, none is
// pushed, and the device items of their name are neither pruned nor compared, run after run.
TEST_F(PushPeerTest, NamesThatShareADeviceNameAreFailedAndTheirDeviceCopiesKept) {
    const auto sources = everySource("names");
    // Both names show the same accented word: U+00E9 as one character against e followed by
    // U+0301. The folder pair below does the same with U+00DC against U followed by U+0308.
    const std::string composed = "caf\xC3\xA9.txt", decomposed = "cafe\xCC\x81.txt";
    const std::string folderComposed = "\xC3\x9C", folderDecomposed = "U\xCC\x88";
    for (const auto& s : sources) {
        SCOPED_TRACE(s.what);
        // SMB names travel as UTF-16, so an SMB server never lists one that is not UTF-8; the
        // others list such a name as it is.
        const bool notUTF8 = s.what != std::string("SMB");
        fs::remove_all(device() / "Backup");
        fs::remove_all(s.tree);
        fs::create_directories(s.tree / folderComposed);
        fs::create_directories(s.tree / folderDecomposed);
        writeText(s.tree / composed, "composed");
        writeText(s.tree / decomposed, "decomposed");
        writeText(s.tree / folderComposed / "in.txt", "in");
        writeText(s.tree / folderDecomposed / "in.txt", "in");
        writeText(s.tree / "ok.txt", "ok");
        if (notUTF8) {
            // A single byte FF or FE can occur nowhere in valid UTF-8, so these names cannot be
            // composed or sent as they stand.
            writeText(s.tree / "x\xFF.txt", "ff");
            writeText(s.tree / "x\xFE.txt", "fe");
        }
        // What earlier runs left on the device under those names.
        const fs::path r = device() / s.remote.substr(1);
        fs::create_directories(r / folderComposed);
        writeText(r / composed, "old copy");
        if (notUTF8) {
            // The bytes EF BF BD are U+FFFD, the replacement character. Both broken names would
            // turn into this one if their bad byte were replaced, so an item of that name may be a
            // copy of either and has to be kept.
            writeText(r / ("x\xEF\xBF\xBD.txt"), "old copy");
        }
        writeText(r / folderComposed / "old.txt", "old copy");
        auto p = s.job();
        p.pruneOrphans = true;
        // Each name involved is counted: two files and two folders that clash make 4, and the two
        // broken names bring it to 6.
        const std::int64_t failures = notUTF8 ? 6 : 4;
        for (int run = 0; run < 2; ++run) {
            SCOPED_TRACE(run);
            const auto out = push(p);
            // The decomposed spelling stands first in both lines, which is also byte order: e (65)
            // and U (55) come before C3.
            const std::vector<std::string> expected = {
                "FAIL  " + s.remote + "/" + composed + ": " + decomposed + " and " + composed +
                    " have the same name on the device",
                "FAIL  " + s.remote + "/" + folderComposed + ": " + folderDecomposed + " and " +
                    folderComposed + " have the same name on the device",
            };
            for (const auto& line : expected) {
                EXPECT_TRUE(hasLine(out.lines, line))
                    << line << ::testing::PrintToString(out.lines);
            }
            if (notUTF8) {
                // The bad byte is written out as a backslash, an x and two hex digits, so the two
                // broken names can be told apart in the log.
                EXPECT_TRUE(hasLine(
                    out.lines, "FAIL  " + s.remote + "/x\\xFF.txt: the name is not valid UTF-8"));
                EXPECT_TRUE(hasLine(
                    out.lines, "FAIL  " + s.remote + "/x\\xFE.txt: the name is not valid UTF-8"));
            }
            // Lines and counts differ here: a clash gives one line for its two names, a broken
            // name one line of its own. That makes 2 + 2 lines for 6 failures, or 2 lines for 4
            // over SMB.
            EXPECT_EQ(countPrefix(out.lines, "FAIL  "), notUTF8 ? 4u : 2u);
            EXPECT_EQ(countPrefix(out.lines, "PRUNE"), 0u) << ::testing::PrintToString(out.lines);
            EXPECT_TRUE(out.result.starts_with(
                std::string(run == 0 ? "Pushed 1, overwritten 0, skipped 0"
                                     : "Pushed 0, overwritten 0, skipped 1") +
                ", failed " + std::to_string(failures)))
                << out.result;
            EXPECT_EQ(readText(r / composed), "old copy");
            if (notUTF8) {
                EXPECT_EQ(readText(r / "x\xEF\xBF\xBD.txt"), "old copy");
            }
            EXPECT_EQ(readText(r / folderComposed / "old.txt"), "old copy");
            // A clash between folders stops the whole subtree: the files inside are not pushed,
            // even though each of them would be fine by itself.
            EXPECT_FALSE(fs::exists(r / folderComposed / "in.txt"));
            EXPECT_EQ(readText(r / "ok.txt"), "ok");
        }
        fs::remove_all(s.tree);
        fs::create_directories(s.tree);
    }
}

// The job's own source paths: source files all go to the job's folder, so two of one name fail,
// and a source folder whose name is not UTF-8 is neither pushed nor pruned.
TEST_F(PushPeerTest, SourcePathsThatShareADeviceNameOrHaveNoneAreFailed) {
    const fs::path a = local.path() / "a", b = local.path() / "b";
    const fs::path odd = local.path() / "odd\xFF";
    fs::create_directories(a);
    fs::create_directories(b);
    fs::create_directories(odd);
    writeText(a / "notes.txt", "a");
    writeText(b / "notes.txt", "b");
    writeText(odd / "in.txt", "in");
    writeText(local.path() / "single.txt", "single");
    fs::create_directories(device() / "Backup" / "odd\xEF\xBF\xBD");
    writeText(device() / "Backup" / "odd\xEF\xBF\xBD" / "old", "old copy");
    // The file single.txt is listed twice on purpose: one path named twice is one source, so it is
    // pushed once and does not clash with itself.
    auto p =
        localJob({(a / "notes.txt").string(), (b / "notes.txt").string(), odd.string(),
                  (local.path() / "single.txt").string(), (local.path() / "single.txt").string()});
    p.pruneOrphans = true;
    const auto out = push(p);
    EXPECT_TRUE(hasLine(out.lines, "FAIL  /Backup/notes.txt: " + (a / "notes.txt").string() +
                                       " and " + (b / "notes.txt").string() +
                                       " have the same name on the device"))
        << ::testing::PrintToString(out.lines);
    EXPECT_TRUE(hasLine(out.lines, "FAIL  /Backup/odd\\xFF: the name is not valid UTF-8"));
    EXPECT_EQ(countPrefix(out.lines, "PRUNE"), 0u);
    // Both notes.txt files count, and so does the folder without a valid name, which makes 3.
    EXPECT_TRUE(out.result.starts_with("Pushed 1, overwritten 0, skipped 0, failed 3"))
        << out.result;
    EXPECT_FALSE(fs::exists(device() / "Backup" / "notes.txt"));
    EXPECT_FALSE(fs::exists(device() / "Backup" / "odd\xEF\xBF\xBD" / "in.txt"));
    EXPECT_EQ(readText(device() / "Backup" / "odd\xEF\xBF\xBD" / "old"), "old copy");
    EXPECT_EQ(readText(device() / "Backup" / "single.txt"), "single");
}

// The device may spell a name in decomposed form: the checks find it under the composed name the
// push uses, and an overwrite replaces it under its own spelling.
TEST_F(PushPeerTest, ADeviceItemIsFoundByItsComposedName) {
    const fs::path src = local.path() / "Docs";
    fs::create_directories(src);
    writeText(src / "caf\xC3\xA9.txt", "abcde");
    const fs::path r = device() / "Backup" / "Docs";
    fs::create_directories(r);
    writeText(r / "cafe\xCC\x81.txt", "12345");
    // A day-old date lets newer wins choose the upload, while the equal sizes of 5 bytes let the
    // size policy skip.
    fs::last_write_time(r / "cafe\xCC\x81.txt",
                        fs::file_time_type::clock::now() - std::chrono::hours(24));
    struct Case {
        PushProfile::Policy policy;
        std::string line;
        std::string bytes;
    };
    // The skip has to come first, as the overwrite changes the bytes on the device. The skip line
    // shows the composed name, the overwrite line the spelling found on the device.
    const Case cases[] = {
        {PushProfile::Policy::sizeDiffers, "SKIP  /Backup/Docs/caf\xC3\xA9.txt", "12345"},
        {PushProfile::Policy::newerWins, "OVERWRITE  /Backup/Docs/cafe\xCC\x81.txt", "abcde"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(policyText(c.policy));
        auto p = localJob({src.string()});
        p.policy = c.policy;
        p.pruneOrphans = true;
        const auto out = push(p);
        EXPECT_TRUE(hasLine(out.lines, c.line)) << ::testing::PrintToString(out.lines);
        EXPECT_EQ(countPrefix(out.lines, "PRUNE"), 0u);
        // One entry must remain. Two would mean the overwrite had added the composed name beside
        // the old one and left a double.
        EXPECT_EQ(std::distance(fs::directory_iterator(r), fs::directory_iterator()), 1);
        EXPECT_EQ(readText(r / "cafe\xCC\x81.txt"), c.bytes);
    }
}

// Faults of a fetch that the real servers produce when the file changes under the run: it grows or
// shrinks after the listing (the "Checking" text comes between the listing and the read), and a
// stop request between two chunks.
TEST_F(PushPeerTest, FetchesThatGoWrongLeaveNoStagedCopyAndTheRightLines) {
    // Each case interferes from the progress callback: "Checking" texts are the moment to change
    // the file, "Downloading" texts the moment to stop the run.
    struct Case {
        const char* what;
        bool smb;
        std::function<void(const fs::path& file, std::stop_source& stop, const std::string& text)>
            onProgress;
        // Compared with the separator behind it, so a result without a failed part really means
        // that no failure was counted.
        std::string result;
        std::string failure;  // "" for no failure line
    };
    const Case cases[] = {
        {"SFTP file grows", false,
         [](const fs::path& file, std::stop_source&, const std::string& text) {
             if (text.starts_with("Checking ")) {
                 // The listing said 3,000,000 bytes; four more are added before the read, hence
                 // 3000004 in the failure line. The SMB case cuts the file to 1000 bytes and gets
                 // the opposite mismatch.
                 writeText(file, test::patternText(3'000'000) + "more");
             }
         },
         "Pushed 0, overwritten 0, skipped 0, failed 1",
         "FAIL  /Backup/data.bin: incomplete read from SFTP (3000004 of 3000000 bytes)"},
        {"SMB file shrinks", true,
         [](const fs::path& file, std::stop_source&, const std::string& text) {
             if (text.starts_with("Checking ")) {
                 writeText(file, test::patternText(1000));
             }
         },
         "Pushed 0, overwritten 0, skipped 0, failed 1",
         "FAIL  /Backup/data.bin: incomplete read from SMB (1000 of 3000000 bytes)"},
        {"SMB stopped between chunks", true,
         [](const fs::path&, std::stop_source& stop, const std::string& text) {
             if (text.starts_with("Downloading ")) {
                 // On SMB a stop during the download ends the run with no failure counted and no
                 // FAIL line. The SFTP case after it counts the file as failed, with "cancelled"
                 // as the cause.
                 stop.request_stop();
             }
         },
         "Pushed 0, overwritten 0, skipped 0", ""},
        {"SFTP stopped between chunks", false,
         [](const fs::path&, std::stop_source& stop, const std::string& text) {
             if (text.starts_with("Downloading ")) {
                 stop.request_stop();
             }
         },
         "Pushed 0, overwritten 0, skipped 0, failed 1", "FAIL  /Backup/data.bin: cancelled"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path file = (c.smb ? smbTree : sshTree) / "data.bin";
        // Written anew for each case, because an earlier one may have changed the file's length on
        // the same server.
        writeText(file, test::patternText(3'000'000));
        std::stop_source stop;
        PushRun run;
        run.stop = stop.get_token();
        run.onProgress = [&](const std::string& text) { c.onProgress(file, stop, text); };
        const auto out = push(c.smb ? smbJob() : sftpJob(), run);
        EXPECT_TRUE(out.result.starts_with(c.result + dot)) << out.result;
        EXPECT_EQ(countPrefix(out.lines, "FAIL  "), c.failure.empty() ? 0u : 1u);
        if (!c.failure.empty()) {
            EXPECT_TRUE(hasLine(out.lines, c.failure)) << ::testing::PrintToString(out.lines);
        }
        EXPECT_FALSE(fs::exists(device() / "Backup" / "data.bin"));
        // However the fetch ended, the partly downloaded copy must be gone.
        EXPECT_TRUE(!fs::exists(downloadTempRoot()) || fs::is_empty(downloadTempRoot()));
    }
}

// Names only a misbehaving server sends: each is left out with a line, and nothing is staged or
// pushed under it.
TEST_F(PushPeerTest, NamesThatAreNotOnePathComponentAreSkippedWithALine) {
    test::FakeSFTPState server;
    // The leading zero makes this octal: 0100000 marks a regular file and 644 its permissions.
    // Without the file type an entry would not count as a file to push.
    const std::uint32_t file = 0100644;
    // A real file system cannot hold a name with a slash in it, so the listing is scripted. Joined
    // to a folder path, the second name would climb out of the folder it is meant for.
    server.folders["/src"] = {
        {"ok.txt", file, 2, 0}, {"sub/../../evil", file, 2, 0}, {"a/b", file, 2, 0}};
    server.files["/src/ok.txt"] = {std::byte('o'), std::byte('k')};
    // Each connection gets a new link over the same state. The state is captured by reference and
    // is a local of this test, so it outlives the runs.
    sftpLink = [&server] { return std::make_unique<test::FakeSFTPLink>(server); };
    auto p = sftpJob();
    // Replaces the path saved with the server, which points at the real tree and does not exist in
    // the scripted listing.
    p.sftpPath = "/src";
    const auto out = push(p);
    EXPECT_TRUE(
        hasLine(out.lines, "SKIP  /src: the name 'sub/../../evil' is not a single path component"));
    EXPECT_TRUE(hasLine(out.lines, "SKIP  /src: the name 'a/b' is not a single path component"));
    EXPECT_TRUE(out.result.starts_with("Pushed 1, overwritten 0, skipped 0 (2 bytes)" + dot))
        << out.result;
    EXPECT_EQ(readText(device() / "Backup" / "ok.txt"), "ok");
    // Exactly one entry also rules out a folder "a" or "sub" made on the way to one of the refused
    // names.
    EXPECT_EQ(std::distance(fs::directory_iterator(device() / "Backup"), fs::directory_iterator()),
              1);
}

}  // namespace
}  // namespace tarnwick::app
