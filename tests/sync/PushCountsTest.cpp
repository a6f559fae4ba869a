// The run counters' summary and progress texts, and the push decision every source shares.
#include <gtest/gtest.h>

#include "app/sync/engine/PushCounts.h"
#include "app/sync/engine/PushDecision.h"
#include "app/sync/engine/SyncLog.h"
#include "platform/Defaults.h"
#include "platform/InternetDate.h"
#include "tests/support/TestEnv.h"

namespace tarnwick::app {
namespace {

// The run lines go into the log under this id, and the same id reads them back.
const std::string job = "6F1C2D3E-0000-4000-8000-0000000000A1";

// The three base counters are printed even at zero, while pruned and failed appear once they are
// above zero. Each case fills a counter object of its own, so no number carries over to the next.
TEST(PushCountsTest, SummaryTable) {
    test::TempDir dir{"counts"};
    platform::Defaults defaults{dir.path() / "d.json"};
    SyncLog log{SyncLog::Options{dir.path(), &defaults}};
    struct Case {
        std::function<void(PushCounts&)> arrange;
        std::string summary;
    };
    const Case cases[] = {
        {[](PushCounts&) {}, "Pushed 0, overwritten 0, skipped 0"},
        {[](PushCounts& c) { c.pruned = 1; }, "Pushed 0, overwritten 0, skipped 0, pruned 1"},
        {[](PushCounts& c) {
             c.pruned = 2;
             // Sizes use decimal units and kilobytes carry no fraction: 1500 / 1000 = 1.5, shown
             // as 2 KB. One step up a decimal is kept, so 1,500,000 bytes in the next case read
             // 1.5 MB.
             c.bytesPruned = 1500;
         },
         "Pushed 0, overwritten 0, skipped 0, pruned 2 (2 KB)"},
        {[](PushCounts& c) {
             c.pushed = 3;
             c.failed = 2;
             c.bytesMoved = 1'500'000;
         },
         "Pushed 3, overwritten 0, skipped 0, failed 2 (1.5 MB)"},
    };
    for (const auto& c : cases) {
        PushCounts counts(job, log, nullptr);
        c.arrange(counts);
        EXPECT_EQ(counts.summary(), c.summary);
    }
}

TEST(PushCountsTest, LinesAndTheirProgressTexts) {
    test::TempDir dir{"counts"};
    platform::Defaults defaults{dir.path() / "d.json"};
    SyncLog log{SyncLog::Options{dir.path(), &defaults}};
    std::vector<std::string> progress;
    PushCounts counts(job, log, [&](const std::string& t) { progress.push_back(t); });
    // The counter goes up before its line is logged, because the progress text carries the summary
    // as it stands at that moment.
    ++counts.pushed;
    counts.logLine("PUSH", "/a/b/photo.jpg");
    ++counts.failed;
    counts.logFailure("/a/b/", PushError("no room"));
    // Without a progress callback the line still reaches the log, and the list of texts below
    // stays at two.
    PushCounts quiet(job, log, nullptr);
    quiet.logLine("OVERWRITE", "/x");
    log.waitIdle();
    ASSERT_EQ(progress.size(), 2u);
    EXPECT_EQ(progress[0], "Push photo.jpg  \u00b7  Pushed 1, overwritten 0, skipped 0");
    EXPECT_EQ(progress[1], "Failed b  \u00b7  Pushed 1, overwritten 0, skipped 0, failed 1");
    const std::string text = log.read(job);
    EXPECT_NE(text.find("  PUSH  /a/b/photo.jpg\n"), std::string::npos);
    EXPECT_NE(text.find("  FAIL  /a/b/: no room\n"), std::string::npos);
    EXPECT_NE(text.find("  OVERWRITE  /x\n"), std::string::npos);
    // The root and the empty path have no last component to cut out and come back unchanged.
    EXPECT_EQ(lastPathComponent("/"), "/");
    EXPECT_EQ(lastPathComponent(""), "");
    EXPECT_EQ(lastPathComponent("name"), "name");
}

TEST(PushDecisionTest, DecisionTable) {
    using P = PushProfile::Policy;
    // The parsed time is in milliseconds and the decision takes seconds, hence the division. The
    // half second in the text lets the cases show that fractions count.
    const double remote = *platform::parseInternetDateTime("2024-05-01T10:00:00.500Z") / 1000.0;
    auto node = [](std::int64_t size, std::optional<std::string> time) {
        kit::DriveNode n;
        n.size = size;
        n.modifyTime = std::move(time);
        return std::optional<kit::DriveNode>(n);
    };
    struct Case {
        const char* what;
        P policy;
        std::optional<kit::DriveNode> node;
        std::int64_t size;
        double time;
        bool upload;
    };
    // Newer wins needs a lead of more than 2 s: 2.0 is not enough, 2.001 is. Without a fraction
    // the lead is 1.5 s, so that date was read. A device time that is missing or unreadable loses
    // even to source time 0, but not to distantPast.
    const Case cases[] = {
        {"no item", P::addMissingOnly, std::nullopt, 1, 0, true},
        {"add missing only, older and smaller", P::addMissingOnly, node(0, "2000-01-01T00:00:00Z"),
         5, remote, false},
        {"size differs, equal sizes", P::sizeDiffers, node(5, "2000-01-01T00:00:00Z"), 5, remote,
         false},
        {"size differs, other size", P::sizeDiffers, node(4, std::nullopt), 5, 0, true},
        {"newer wins, exactly 2 s", P::newerWins, node(5, "2024-05-01T10:00:00.500Z"), 5,
         remote + 2.0, false},
        {"newer wins, 2.001 s", P::newerWins, node(5, "2024-05-01T10:00:00.500Z"), 5,
         remote + 2.001, true},
        {"newer wins, no fraction", P::newerWins, node(5, "2024-05-01T10:00:00Z"), 5, remote + 1.0,
         false},
        {"newer wins, not a date", P::newerWins, node(5, "yesterday"), 5, 0, true},
        {"newer wins, no time", P::newerWins, node(5, std::nullopt), 5, 0, true},
        {"newer wins, a source without a time", P::newerWins, node(5, std::nullopt), 5, distantPast,
         false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(shouldUpload(c.policy, c.node, c.size, c.time), c.upload) << c.what;
    }
    EXPECT_EQ(childPath("/", "report.pdf"), "/report.pdf");
    EXPECT_EQ(childPath("/Docs", "a.txt"), "/Docs/a.txt");
    // An existing trailing slash is not folded in, so callers must pass a folder without one; the
    // root is the exception.
    EXPECT_EQ(childPath("/Docs/", "a.txt"), "/Docs//a.txt");
}

}  // namespace
}  // namespace tarnwick::app
