// The scheduler's due rule with the clock and the zone handed in: intervals (at least a minute, no
// overflow), daily slots in a winter week, on the day the clocks skip an hour and on the day they
// repeat one.
#include <gtest/gtest.h>

#include <ctime>
#include <limits>

#include "app/sync/engine/JobSchedule.h"

namespace tarnwick::app {
namespace {

SystemTime utc(int year, int month, int day, int hour, int minute, int second = 0) {
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return std::chrono::system_clock::from_time_t(timegm(&t));
}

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
