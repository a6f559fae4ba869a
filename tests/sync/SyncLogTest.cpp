// The job logs: file names, the line form with CR and LF escaped, the order of writes and the drain
// at exit, trimming (valid UTF-8 by characters, other bytes by bytes, the newest line always
// kept), the start-up prune and its cap, the merged reading and clearing.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "app/sync/engine/SyncLog.h"
#include "platform/Defaults.h"
#include "platform/Text.h"
#include "tests/support/FileBytes.h"
#include "tests/support/TestEnv.h"

namespace tarnwick::app {
namespace {

namespace fs = std::filesystem;

// Both are well-formed UUIDs, so only the set of ids passed to pruneLogs tells them apart. The
// capitals matter: they are the spelling used in the file name.
const std::string kept = "6F1C2D3E-0000-4000-8000-000000000001";
const std::string foreign = "6F1C2D3E-0000-4000-8000-0000000000FF";

// The order of the members matters. The log holds a pointer to defaults and writes below dir, so
// it is declared last and destroyed first, while both still exist.
class SyncLogTest : public ::testing::Test {
protected:
    test::TempDir dir{"synclog"};
    platform::Defaults defaults{dir.path() / "defaults.json"};
    // Held by pointer so that a test can destroy the log early and look at what its destructor
    // left on disk.
    std::unique_ptr<SyncLog> log =
        std::make_unique<SyncLog>(SyncLog::Options{dir.path() / "jobs", &defaults});

    fs::path file(const std::string& name) const { return dir.path() / "jobs" / name; }
    std::string bytes(const std::string& name) const { return test::readText(file(name)); }
    // Replaces the file directly, past the log's queue, so a test calls it only when no write is
    // pending. The stream creates no folder, which means the log's constructor must already have
    // made jobs.
    void put(const std::string& name, const std::string& content) const {
        std::ofstream(file(name), std::ios::binary) << content;
    }
};

TEST_F(SyncLogTest, LinesAreStampedAndLineBreaksInNamesCannotStartLinesOfTheirOwn) {
    log->append("general");
    // The lower-case spelling leads to the same file as kept, which is why two lines are expected
    // there below.
    log->append("job line", "6f1c2d3e-0000-4000-8000-000000000001");
    log->append("PUSH  /evil\n2024-01-01 00:00:00  ==== DONE  'x':  Pushed 9\r", kept);
    // Appends are queued, so the bytes on disk are only settled after this wait.
    log->waitIdle();
    const std::regex line(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d  general\n)");
    EXPECT_TRUE(std::regex_match(bytes("app.log"), line)) << bytes("app.log");
    const std::string job = bytes(kept + ".log");
    // Two appends, two line feeds: the one inside the second message must not count, or the forged
    // DONE entry would stand as a line of its own.
    EXPECT_EQ(std::count(job.begin(), job.end(), '\n'), 2) << job;
    EXPECT_NE(job.find("/evil\\n2024-01-01 00:00:00  ==== DONE  'x':  Pushed 9\\r\n"),
              std::string::npos);
    EXPECT_EQ(log->read(kept), job);
    EXPECT_EQ(log->read(foreign), "");
}

// A path is built from a UUID only: an id such as "../x" reaches no file, inside the folder or
// beside it.
TEST_F(SyncLogTest, AnIdThatIsNoUUIDReachesNoFile) {
    const fs::path outside = dir.path() / "X.log";  // where "../x" would lead
    std::ofstream(outside) << "a file beside the log folder\n";
    // Besides the two paths there is the general log's own name and the first group of a real
    // UUID. None of them may pass.
    for (const std::string id : {"../x", "../X", "app", "6F1C2D3E"}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(log->fileOf(id), fs::path());
        log->append("line", id);
        log->clear(id);
        log->deleteLog(id);
        log->waitIdle();
        EXPECT_EQ(log->read(id), "");
        EXPECT_EQ(test::readText(outside), "a file beside the log folder\n");
    }
    // A line with a refused id is dropped and does not fall back to the general log.
    EXPECT_FALSE(fs::exists(file("app.log")));
    EXPECT_TRUE(fs::is_empty(dir.path() / "jobs"));
}

TEST_F(SyncLogTest, WritesKeepTheOrderOfTheCallsAndNothingQueuedIsLostAtTheEnd) {
    for (int i = 0; i < 2000; ++i) {
        log->append(std::to_string(i), kept);
    }
    log.reset();  // drains the queue
    std::istringstream in(bytes(kept + ".log"));
    std::string l;
    int expected = 0;
    while (std::getline(in, l)) {
        // The stamp takes 19 characters and two spaces follow, so the message starts at 21. All
        // 2000 lines come to less than 52,000 bytes, far below the 2 MB default, so trimming
        // cannot remove any of them.
        EXPECT_EQ(l.substr(21), std::to_string(expected++));
    }
    EXPECT_EQ(expected, 2000);
}

// The setting counts millions of bytes. A missing value, a text or a fraction gives the default of
// 2, and integers below 1 are raised to 1. The largest integer would overflow when multiplied by
// 1,000,000, so the result stops at a ceiling. The cases share one key, each replacing what the
// case before it stored.
TEST_F(SyncLogTest, TheLimitIsReadWithItsStoredType) {
    struct Case {
        std::function<void()> store;
        std::int64_t limit;
    };
    const Case cases[] = {
        {[&] { defaults.remove("syncLog.maxMB"); }, 2'000'000},
        {[&] { defaults.setInteger("syncLog.maxMB", 1); }, 1'000'000},
        {[&] { defaults.setInteger("syncLog.maxMB", 0); }, 1'000'000},
        {[&] { defaults.setInteger("syncLog.maxMB", -3); }, 1'000'000},
        {[&] { defaults.setInteger("syncLog.maxMB", 50); }, 50'000'000},
        {[&] { defaults.setString("syncLog.maxMB", "3"); }, 2'000'000},
        {[&] { defaults.setDouble("syncLog.maxMB", 2.5); }, 2'000'000},
        {[&] { defaults.setInteger("syncLog.maxMB", std::numeric_limits<std::int64_t>::max()); },
         500'000'000'000'000'000},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        cases[i].store();
        EXPECT_EQ(log->maxLogBytes(), cases[i].limit) << "case " << i;
    }
}

TEST_F(SyncLogTest, TrimKeepsTheLastHalfFromALineStartAndAlwaysTheNewestLine) {
    // The limit is now 1,000,000 bytes, so a trim keeps at most 500,000.
    defaults.setInteger("syncLog.maxMB", 1);
    struct Case {
        const char* what;
        std::string content;  // just under the limit, so one append passes it
        std::string line;     // the line appended
        bool newestOnly;      // the kept half holds no line start: only the newest line stays
        bool characters;
    };
    std::string ascii;
    while (ascii.size() < 999'990) {
        ascii += "line " + std::to_string(ascii.size()) + "\n";
    }
    // Each line is 9 bytes but 5 characters, about 555,550 characters in all. Half the limit
    // counted in characters is therefore some 900,000 bytes, which tells the two ways of counting
    // apart.
    std::string accents;
    while (accents.size() < 999'990) {
        accents += "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\n";
    }
    // The byte FF never occurs in UTF-8, so this text can only be measured in bytes.
    std::string invalid;
    while (invalid.size() < 999'990) {
        invalid += "bad \xFF byte\n";
    }
    const std::string passing = "the line that passes the limit";
    // At 600,005 bytes this line alone is longer than the half that is kept, so no line start
    // falls inside that half.
    const std::string longLine = "long " + std::string(600'000, 'b');
    const Case cases[] = {
        {"ascii", ascii, passing, false, false},
        {"a torn log: no line feed in the last half", std::string(999'990, 'a'), passing, true,
         false},
        {"one very long line", "earlier line\n" + std::string(500'000, 'c') + "\n", longLine, true,
         false},
        {"multi-byte characters", accents, passing, false, true},
        {"not UTF-8", invalid, passing, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        put(kept + ".log", c.content);
        log->append(c.line, kept);
        log->waitIdle();
        const std::string after = bytes(kept + ".log");
        if (c.newestOnly) {
            // 21 for the stamp and its two spaces, 1 for the line feed: nothing older is left, and
            // the newest line is whole even when it exceeds the half.
            EXPECT_EQ(after.size(), 21 + c.line.size() + 1);
            EXPECT_TRUE(after.ends_with("  " + c.line + "\n"));
            continue;
        }
        EXPECT_GT(after.size(), 0u);
        EXPECT_NE(after.find(c.line + "\n"), std::string::npos);
        if (c.characters) {
            EXPECT_LE(platform::graphemeCount(after), 500'000u);
            EXPECT_GT(after.size(), 500'000u);
        } else {
            EXPECT_LE(after.size(), 500'000u);
            // The lower bound catches a trim that throws away too much; moving on to the next line
            // start costs less than one line.
            EXPECT_GT(after.size(), 499'000u);
        }
        // It begins at a line start of what was there.
        const std::string head = after.substr(0, after.find('\n') + 1);
        // The line feed put before the first kept line makes the search fail if the cut fell in
        // the middle of a line.
        EXPECT_NE(c.content.find("\n" + head), std::string::npos) << head;
    }
}

TEST_F(SyncLogTest, PruneRemovesLogsOfOtherJobsThenTheOldestAboveTheCap) {
    // The same job in lower case, but a different file name. This needs a file system that tells
    // case apart, since one of the two files must go and the other stay.
    std::string lower = kept;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    for (const auto& name :
         {kept + ".log", foreign + ".log", lower + ".log", std::string("notes.log"),
          std::string("app.log"), std::string("readme.txt")}) {
        put(name, "x\n");
    }
    log->pruneLogs({kept});
    log->waitIdle();
    EXPECT_TRUE(fs::exists(file(kept + ".log")));
    EXPECT_FALSE(fs::exists(file(foreign + ".log")));
    EXPECT_FALSE(fs::exists(file(lower + ".log")));
    // Its name is no UUID, so it belongs to no job and passes this step, though it still counts
    // towards the cap below.
    EXPECT_TRUE(fs::exists(file("notes.log")));
    EXPECT_TRUE(fs::exists(file("app.log")));

    // Cap: 16 x 1 MB. Seventeen kept-job-sized logs, the notes the oldest; app.log never counts.
    defaults.setInteger("syncLog.maxMB", 1);
    std::set<std::string> keep;
    const auto now = fs::file_time_type::clock::now();
    fs::resize_file(file("notes.log"), 1'000'000);
    // The time is set after the resize, because changing the size also updates it.
    fs::last_write_time(file("notes.log"), now - std::chrono::hours(100));
    // Larger than the whole cap and older than everything else, so it would be the first to go if
    // it counted.
    fs::resize_file(file("app.log"), 50'000'000);
    fs::last_write_time(file("app.log"), now - std::chrono::hours(200));
    for (int i = 0; i < 16; ++i) {
        char id[40];
        std::snprintf(id, sizeof id, "6F1C2D3E-0000-4000-8000-0000000001%02d", i);
        keep.insert(id);
        put(std::string(id) + ".log", "");
        fs::resize_file(file(std::string(id) + ".log"), 1'000'000);
        // The ages run from 50 hours for the first file down to 35 for the last. The one ending in
        // 0100 is next in line after the notes.
        fs::last_write_time(file(std::string(id) + ".log"), now - std::chrono::hours(50 - i));
    }
    // Without this its log would be removed as another job's, whatever the cap.
    keep.insert(kept);
    put(kept + ".log", "");  // 17 MB in all with the notes: only the oldest one goes
    log->pruneLogs(keep);
    log->waitIdle();
    EXPECT_FALSE(fs::exists(file("notes.log")));  // the oldest goes first
    EXPECT_TRUE(fs::exists(file("app.log")));
    // Removing the notes brings 17 MB down to exactly 16, which is within the cap, so pruning
    // stops before this file.
    EXPECT_TRUE(fs::exists(file("6F1C2D3E-0000-4000-8000-000000000100.log")));
    EXPECT_TRUE(fs::exists(file(kept + ".log")));
}

TEST_F(SyncLogTest, MergedReadingOrdersByStampAndKeepsTheCollectionOrderWithinOne) {
    put("app.log", "2024-05-01 10:00:01  app second\n2024-05-01 10:00:00  app first\n");
    put(kept + ".log", "short\n2024-05-01 10:00:01  job same second\n\n");
    // A line without a stamp sorts first and the blank line disappears. At 10:00:01 the app line
    // stays ahead of the Photos line because the general log is collected first.
    EXPECT_EQ(log->readMerged({{kept, "Photos"}}, 200000),
              "[Photos]  short\n"
              "[app]  2024-05-01 10:00:00  app first\n"
              "[app]  2024-05-01 10:00:01  app second\n"
              "[Photos]  2024-05-01 10:00:01  job same second");
    // A per-file maximum keeps the end of the file, which may begin mid-line.
    EXPECT_EQ(log->readMerged({}, 10), "[app]  app first");
    put("app.log", "\xFF\n");
    // A file that is not valid UTF-8 adds nothing to the merged text.
    EXPECT_EQ(log->readMerged({}, 100), "");
}

TEST_F(SyncLogTest, ClearingAMissingLogCreatesItEmptyAndDeletingRemovesIt) {
    log->clear(kept);
    log->waitIdle();
    EXPECT_TRUE(fs::exists(file(kept + ".log")));
    EXPECT_EQ(bytes(kept + ".log"), "");
    log->append("x", kept);
    // The removal is queued behind the append. If it overtook the write, the append would create
    // the file again.
    log->deleteLog(kept);
    log->waitIdle();
    EXPECT_FALSE(fs::exists(file(kept + ".log")));
}

}  // namespace
}  // namespace tarnwick::app
