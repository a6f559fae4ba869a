// The job record: its stored form (round trip, the decode table, record-by-record reading), the
// schedule labels and the duration and rate texts.
#include <gtest/gtest.h>

#include "app/sync/engine/PushProfile.h"

namespace tarnwick::app {
namespace {

// extra is pasted in right after the schedule value, so it has to bring its own leading comma, and
// schedule has to be a complete JSON value. With extra set to a null pruneOrphans the text ends in
// "schedule":{"manual":{}},"pruneOrphans":null}. Every call yields the same id.
std::string minimal(const std::string& extra = "",
                    const std::string& schedule = R"({"manual":{}})") {
    return R"({"id":"6F1C2D3E-0000-4000-8000-000000000001","name":"Job","serverID":"S","serverName":"NAS",)"
           R"("sourcePaths":["/a"],"driveName":"Media","remoteDir":"/","policy":"newerWins",)"
           R"("schedule":)" +
           schedule + extra + "}";
}

TEST(PushProfileTest, ARecordWrittenAndReadBackIsEqualAndAbsentOptionalsStayAbsent) {
    auto p = PushProfile::make();
    EXPECT_EQ(p.id.size(), 36u);
    EXPECT_EQ(p.name, "New Sync Job");
    EXPECT_EQ(p.remoteDir, "/");
    auto full = p;
    full.smbShareID = "";
    full.sftpServerID = "X";
    full.sftpPath = "/data";
    full.schedule = PushProfile::Schedule::daily(6, 30);
    full.pruneOrphans = true;
    // A quarter is exact in binary, so the equality below can demand the very same double after
    // the trip through text.
    full.lastRun = 756000000.25;
    full.lastResult = "Pushed 1, overwritten 0, skipped 0";
    // The first record leaves its optionals absent. The second has an smbShareID that is present
    // but empty, so an encoder that dropped empty strings would fail the comparison.
    for (const auto& record : {p, full}) {
        const auto text = encodeProfiles({record});
        const auto back = decodeProfiles(text);
        ASSERT_EQ(back.profiles.size(), 1u);
        EXPECT_EQ(back.profiles[0], record);
    }
    // A false flag is not written at all, and a record without the key must therefore read back as
    // false.
    EXPECT_EQ(encodeProfiles({p}).find("pruneOrphans"), std::string::npos);
    // Both an SMB and an SFTP id are set here, and SMB wins.
    EXPECT_EQ(full.sourceKind(), PushProfile::SourceKind::smb);
}

// The minimal record with another id.
std::string idIs(const std::string& id) {
    std::string text = minimal();
    const std::string uuid = "6F1C2D3E-0000-4000-8000-000000000001";
    return text.replace(text.find(uuid), uuid.size(), id);
}

// Each row is one record. An empty problem means that the wording of the message is not checked,
// only whether the record decodes. In the policy row, 9 is the length of newerWins. The row with
// the extra key x shows that unknown schedule keys are not counted towards the single key
// expected.
TEST(PushProfileTest, DecodeTable) {
    struct Case {
        const char* what;
        std::string json;
        bool decodes;
        std::string problem;
    };
    const Case cases[] = {
        {"minimal", minimal(), true, ""},
        {"no remoteDir",
         R"({"id":"6F1C2D3E-0000-4000-8000-000000000002","name":"J","serverID":"S","serverName":"N","sourcePaths":[],"driveName":"M","policy":"newerWins","schedule":{"manual":{}}})",
         false, "required member is missing"},
        {"unknown policy", minimal().replace(minimal().find("newerWins"), 9, "x"), false, ""},
        {"pruneOrphans null", minimal(R"(,"pruneOrphans":null)"), true, ""},
        {"interval 120", minimal("", R"({"interval":{"minutes":120}})"), true, ""},
        {"daily 6:30 and an extra key", minimal("", R"({"daily":{"hour":6,"minute":30},"x":1})"),
         true, ""},
        {"interval and daily",
         minimal("", R"({"interval":{"minutes":1},"daily":{"hour":1,"minute":1}})"), false,
         "Invalid number of keys found, expected one."},
        {"no known key", minimal("", "{}"), false, "Invalid number of keys found, expected one."},
        {"minutes as text", minimal("", R"({"interval":{"minutes":"5"}})"), false, ""},
        {"daily without minute", minimal("", R"({"daily":{"hour":6}})"), false, ""},
        {"lastRun as text", minimal(R"(,"lastRun":"yesterday")"), false, ""},
        // The id names the job's log file: only a UUID is one.
        {"id a path", idIs("../../x"), false, "not a UUID"},
        {"id empty", idIs(""), false, "not a UUID"},
        {"id a UUID without its dashes", idIs("6F1C2D3E0000400080000000000000010000"), false,
         "not a UUID"},
        {"id a lower-case UUID", idIs("6f1c2d3e-0000-4000-8000-00000000000a"), true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // decodeProfiles takes an array, so the record is wrapped in one. It must then come out
        // exactly once, either as a profile or as a skipped entry.
        const auto decoded = decodeProfiles("[" + c.json + "]");
        EXPECT_EQ(decoded.profiles.size(), c.decodes ? 1u : 0u);
        EXPECT_EQ(decoded.skipped.size(), c.decodes ? 0u : 1u);
        if (!c.problem.empty() && !decoded.skipped.empty()) {
            EXPECT_NE(decoded.skipped[0].find(c.problem), std::string::npos) << decoded.skipped[0];
        }
    }
    // The table only counts records, so the decoded values of two of its rows are checked here.
    const auto daily =
        decodeProfiles("[" + minimal("", R"({"daily":{"hour":6,"minute":30}})") + "]");
    EXPECT_EQ(daily.profiles.at(0).schedule, PushProfile::Schedule::daily(6, 30));
    EXPECT_FALSE(
        decodeProfiles("[" + minimal(R"(,"pruneOrphans":null)") + "]").profiles.at(0).pruneOrphans);
}

TEST(PushProfileTest, OneUnreadableRecordCostsOnlyItself) {
    // The first and third records share an id and both survive, so decoding does not drop
    // duplicates.
    const auto decoded = decodeProfiles("[" + minimal() + R"(,{"id":"B"},)" +
                                        minimal(R"(,"lastResult":"ok")") + "]");
    ASSERT_EQ(decoded.profiles.size(), 2u);
    EXPECT_EQ(decoded.profiles[1].lastResult, "ok");
    ASSERT_EQ(decoded.skipped.size(), 1u);
    // The index is the place in the stored array, counted from 0, not the place among the decoded
    // profiles.
    EXPECT_NE(decoded.skipped[0].find("[1]"), std::string::npos) << decoded.skipped[0];
    // Text whose top level is no array has no records to skip, so the whole call throws.
    EXPECT_THROW(decodeProfiles("{}"), kit::DecodingError);
}

// An empty id still counts as present. SMB is set last and overrides the SFTP id that is already
// there.
TEST(PushProfileTest, SourceKindIsDecidedByPresence) {
    PushProfile p;
    EXPECT_EQ(p.sourceKind(), PushProfile::SourceKind::local);
    p.sftpServerID = "";
    EXPECT_EQ(p.sourceKind(), PushProfile::SourceKind::sftp);
    p.smbShareID = "";
    EXPECT_EQ(p.sourceKind(), PushProfile::SourceKind::smb);
}

TEST(PushProfileTest, Texts) {
    using S = PushProfile::Schedule;
    EXPECT_EQ(S::manual().label(), "Manual only");
    // Whole multiples of 60 read in hours, so 120 gives 2 h while 90 stays in minutes. Zero is
    // such a multiple too and gives 0 h.
    EXPECT_EQ(S::interval(120).label(), "Every 2 h");
    EXPECT_EQ(S::interval(90).label(), "Every 90 min");
    EXPECT_EQ(S::interval(0).label(), "Every 0 h");
    EXPECT_EQ(S::interval(-5).label(), "Every -5 min");
    EXPECT_EQ(S::daily(7, 5).label(), "Daily at 07:05");

    // Seconds are rounded before they are split, so 59.5 becomes 60 and reads 1m 00s, while 3599.4
    // stays at 59m 59s. From one hour on the seconds are dropped: 7325 is 2 h 2 min 5 s and reads
    // 2h 02m. Hours never roll over into days.
    const std::pair<double, const char*> durations[] = {
        {0.4, "0s"},      {0, "0s"},           {-3, "-3s"},      {59.5, "1m 00s"},
        {61, "1m 01s"},   {3599.4, "59m 59s"}, {3600, "1h 00m"}, {3661, "1h 01m"},
        {7325, "2h 02m"}, {90000, "25h 00m"},
    };
    for (const auto& [seconds, text] : durations) {
        EXPECT_EQ(formatDuration(seconds), text) << seconds;
    }
    // A rate must be above 1 to give any text. The fraction of 1.5 is cut rather than rounded up,
    // and the units are decimal: 3100000 would be about 2.96 if divided by 1024 twice.
    EXPECT_EQ(formatRate(1.0), "");
    EXPECT_EQ(formatRate(0), "");
    EXPECT_EQ(formatRate(-4), "");
    EXPECT_EQ(formatRate(1.5), "1 byte/s");
    EXPECT_EQ(formatRate(3100000), "3.1 MB/s");
}

}  // namespace
}  // namespace tarnwick::app
