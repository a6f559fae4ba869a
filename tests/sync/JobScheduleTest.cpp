// The scheduler's due rule with the clock and the zone handed in: intervals (at least a minute, no
// overflow), daily slots in a winter week, on the day the clocks skip an hour and on the day they
// repeat one.
#include <gtest/gtest.h>

#include <limits>

#include "app/sync/engine/JobSchedule.h"
#include "tests/support/UtcTime.h"

namespace tarnwick::app {
namespace {

using test::utc;

PushProfile job(PushProfile::Schedule schedule, std::optional<SystemTime> lastRun) {
    PushProfile p;
    p.schedule = schedule;
    if (lastRun) {
        p.lastRun = referenceSeconds(*lastRun);
    }
    return p;
}

const std::string berlin = "Europe/Berlin";

TEST(JobScheduleTest, DueTable) {
    using S = PushProfile::Schedule;
    const auto noon = utc(2024, 1, 15, 12, 0);
    constexpr auto maxMinutes = std::numeric_limits<std::int64_t>::max();
    struct Case {
        const char* what;
        PushProfile job;
        SystemTime now;
        bool due;
    };
    const Case cases[] = {
        {"manual", job(S::manual(), std::nullopt), noon, false},
        {"interval, never ran", job(S::interval(60), std::nullopt), noon, true},
        {"interval, exactly m x 60 s ago", job(S::interval(60), noon - std::chrono::hours(1)), noon,
         true},
        {"interval, a second short", job(S::interval(60), noon - std::chrono::seconds(3599)), noon,
         false},
        {"interval 0 waits a minute", job(S::interval(0), noon - std::chrono::seconds(30)), noon,
         false},
        {"interval 0 after a minute", job(S::interval(0), noon - std::chrono::seconds(60)), noon,
         true},
        {"negative interval waits a minute", job(S::interval(-10), noon - std::chrono::seconds(1)),
         noon, false},
        {"huge interval does not overflow",
         job(S::interval(maxMinutes), noon - std::chrono::hours(1)), noon, false},
        // Winter: Berlin is UTC+1, so 06:00 local is 05:00 UTC.
        {"daily 06:00 at 05:00", job(S::daily(6, 0), std::nullopt), utc(2024, 1, 15, 4, 0), false},
        {"daily 06:00 at 06:00 sharp", job(S::daily(6, 0), std::nullopt), utc(2024, 1, 15, 5, 0),
         true},
        {"daily 06:00 at 09:00, ran yesterday", job(S::daily(6, 0), utc(2024, 1, 14, 5, 0)),
         utc(2024, 1, 15, 8, 0), true},
        {"daily 06:00 at 09:00, ran today 06:00:30",
         job(S::daily(6, 0), utc(2024, 1, 15, 5, 0, 30)), utc(2024, 1, 15, 8, 0), false},
        {"daily, ran by hand before the slot", job(S::daily(6, 0), utc(2024, 1, 15, 4, 0)),
         utc(2024, 1, 15, 8, 0), true},
        {"daily hour out of range", job(S::daily(24, 0), std::nullopt), noon, false},
        {"daily minute out of range", job(S::daily(6, 60), std::nullopt), noon, false},
        // 2024-03-31: 02:00 CET jumps to 03:00 CEST; 02:30 moves to 03:00 CEST = 01:00 UTC.
        {"skipped time, just before the jump", job(S::daily(2, 30), std::nullopt),
         utc(2024, 3, 31, 0, 59, 59), false},
        {"skipped time, at the first valid time", job(S::daily(2, 30), std::nullopt),
         utc(2024, 3, 31, 1, 0), true},
        // 2024-10-27: 03:00 CEST falls back to 02:00 CET; 02:30 first comes at 00:30 UTC.
        {"repeated time, first occurrence", job(S::daily(2, 30), std::nullopt),
         utc(2024, 10, 27, 0, 30), true},
        {"repeated time, ran at the first occurrence",
         job(S::daily(2, 30), utc(2024, 10, 27, 0, 31)), utc(2024, 10, 27, 1, 45), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isDue(c.job, c.now, berlin), c.due) << c.what;
    }
}

// The next-run moment of the job list, and that it agrees with the due rule: a job is due exactly
// when its next run is not later than now.
TEST(JobScheduleTest, NextRunTable) {
    using S = PushProfile::Schedule;
    using std::chrono::hours;
    using std::chrono::minutes;
    const auto noon = utc(2024, 1, 15, 12, 0);
    constexpr auto maxMinutes = std::numeric_limits<std::int64_t>::max();
    struct Case {
        const char* what;
        PushProfile job;
        SystemTime now;
        std::optional<SystemTime> next;
    };
    // Winter: Berlin is UTC+1, so 09:00 local is 08:00 UTC.
    const Case cases[] = {
        {"manual", job(S::manual(), noon - hours(1)), noon, std::nullopt},
        {"interval, never ran", job(S::interval(60), std::nullopt), noon, noon},
        {"interval 60, ran 30 min ago", job(S::interval(60), noon - minutes(30)), noon,
         noon + minutes(30)},
        {"interval 60, ran 3 h ago: in the past", job(S::interval(60), noon - hours(3)), noon,
         noon - hours(2)},
        {"interval 0 waits a minute", job(S::interval(0), noon), noon, noon + minutes(1)},
        {"huge interval has none", job(S::interval(maxMinutes), noon), noon, std::nullopt},
        {"daily 09:00 at 08:00, ran today 07:00", job(S::daily(9, 0), utc(2024, 1, 15, 6, 0)),
         utc(2024, 1, 15, 7, 0), utc(2024, 1, 15, 8, 0)},
        {"daily 09:00 at 08:00, never ran", job(S::daily(9, 0), std::nullopt),
         utc(2024, 1, 15, 7, 0), utc(2024, 1, 15, 8, 0)},
        {"daily 09:00 at 10:00, ran yesterday", job(S::daily(9, 0), utc(2024, 1, 14, 8, 0)),
         utc(2024, 1, 15, 9, 0), utc(2024, 1, 15, 8, 0)},
        {"daily 09:00 at 10:00, never ran", job(S::daily(9, 0), std::nullopt),
         utc(2024, 1, 15, 9, 0), utc(2024, 1, 15, 8, 0)},
        {"daily 09:00 at 10:00, ran today 09:00:30",
         job(S::daily(9, 0), utc(2024, 1, 15, 8, 0, 30)), utc(2024, 1, 15, 9, 0),
         utc(2024, 1, 16, 8, 0)},
        {"daily 09:00 at 09:00:00 sharp, never ran", job(S::daily(9, 0), std::nullopt),
         utc(2024, 1, 15, 8, 0), utc(2024, 1, 15, 8, 0)},
        {"daily hour out of range", job(S::daily(25, 0), std::nullopt), noon, std::nullopt},
        // 2024-03-31: 02:00 CET jumps to 03:00 CEST; 02:30 is shown at 03:00 CEST = 01:00 UTC.
        {"daily time in the gap", job(S::daily(2, 30), std::nullopt), utc(2024, 3, 31, 0, 0),
         utc(2024, 3, 31, 1, 0)},
        // The day before the jump: 02:30 CET today has run, tomorrow's comes at 03:00 CEST.
        {"tomorrow's slot in the gap", job(S::daily(2, 30), utc(2024, 3, 30, 1, 31)),
         utc(2024, 3, 30, 12, 0), utc(2024, 3, 31, 1, 0)},
        // The day after the jump: the next day is 24 wall hours on, 23 real ones.
        {"after the short day", job(S::daily(1, 0), utc(2024, 3, 31, 0, 1)),
         utc(2024, 3, 31, 12, 0), utc(2024, 3, 31, 23, 0)},
        // 2024-10-27: 02:30 comes twice; the first time is 00:30 UTC.
        {"repeated time, first occurrence", job(S::daily(2, 30), std::nullopt),
         utc(2024, 10, 27, 0, 0), utc(2024, 10, 27, 0, 30)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(nextRun(c.job, c.now, berlin), c.next) << c.what;
        if (const auto next = nextRun(c.job, c.now, berlin)) {
            EXPECT_EQ(isDue(c.job, c.now, berlin), *next <= c.now) << c.what;
        }
    }
}

TEST(JobScheduleTest, DailySlotsAroundDaylightSavingChanges) {
    EXPECT_EQ(dailySlot(utc(2024, 3, 31, 12, 0), 2, 30, berlin), utc(2024, 3, 31, 1, 0));
    EXPECT_EQ(dailySlot(utc(2024, 10, 27, 12, 0), 2, 30, berlin), utc(2024, 10, 27, 0, 30));
    EXPECT_EQ(dailySlot(utc(2024, 7, 1, 12, 0), 6, 30, berlin), utc(2024, 7, 1, 4, 30));
    EXPECT_EQ(dailySlot(utc(2024, 7, 1, 12, 0), 6, 30, "UTC"), utc(2024, 7, 1, 6, 30));
    EXPECT_EQ(dailySlot(utc(2024, 7, 1, 12, 0), -1, 0, berlin), std::nullopt);
}

TEST(JobScheduleTest, StoredTimesCountFrom2001) {
    EXPECT_DOUBLE_EQ(referenceSeconds(utc(2001, 1, 1, 0, 0)), 0.0);
    EXPECT_EQ(fromReferenceSeconds(60.0), utc(2001, 1, 1, 0, 1));
    EXPECT_EQ(intervalSeconds(2), 120);
}

}  // namespace
}  // namespace tarnwick::app
