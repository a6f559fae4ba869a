// The due rules of the manual, interval and daily schedules, on ICU's calendar and time zones.
#include "app/sync/engine/JobSchedule.h"

#include <unicode/calendar.h>
#include <unicode/gregocal.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <limits>
#include <memory>

namespace tarnwick::app {

double referenceSeconds(SystemTime t) {
    const auto since = std::chrono::duration<double>(t.time_since_epoch()).count();
    return since - referenceDateOffset;
}

SystemTime fromReferenceSeconds(double seconds) {
    return SystemTime(std::chrono::duration_cast<SystemTime::duration>(
        std::chrono::duration<double>(seconds + referenceDateOffset)));
}

namespace {

// The wall time hour:minute:00 of the calendar day `days` after the day of `now`, in the zone.
std::optional<SystemTime> wallTime(SystemTime now, std::int32_t days, std::int64_t hour,
                                   std::int64_t minute, const std::string& timeZone) {
    // The wall-time options act only on a lenient calendar, which would also roll an hour of 25
    // into tomorrow: the range is checked first.
    if (hour < 0 || hour > 23 || minute < 0 || minute > 59) {
        return std::nullopt;
    }
    std::unique_ptr<icu::TimeZone> zone(
        timeZone.empty() ? icu::TimeZone::createDefault()
                         : icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(timeZone)));
    UErrorCode status = U_ZERO_ERROR;
    icu::GregorianCalendar calendar(zone.release(), status);
    if (U_FAILURE(status)) {
        return std::nullopt;
    }
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    calendar.setTime(static_cast<UDate>(millis), status);
    calendar.setSkippedWallTimeOption(UCAL_WALLTIME_NEXT_VALID);
    calendar.setRepeatedWallTimeOption(UCAL_WALLTIME_FIRST);
    if (days != 0) {
        calendar.add(UCAL_DATE, days, status);
    }
    calendar.set(UCAL_HOUR_OF_DAY, static_cast<int32_t>(hour));
    calendar.set(UCAL_MINUTE, static_cast<int32_t>(minute));
    calendar.set(UCAL_SECOND, 0);
    calendar.set(UCAL_MILLISECOND, 0);
    const UDate slot = calendar.getTime(status);
    if (U_FAILURE(status)) {
        return std::nullopt;
    }
    return SystemTime(std::chrono::duration_cast<SystemTime::duration>(
        std::chrono::milliseconds(static_cast<std::int64_t>(slot))));
}

}  // namespace

std::optional<SystemTime> dailySlot(SystemTime now, std::int64_t hour, std::int64_t minute,
                                    const std::string& timeZone) {
    return wallTime(now, 0, hour, minute, timeZone);
}

std::int64_t intervalSeconds(std::int64_t minutes) {
    constexpr std::int64_t most = std::numeric_limits<std::int64_t>::max() / 60;
    return minutes < 1      ? 60
           : minutes > most ? std::numeric_limits<std::int64_t>::max()
                            : minutes * 60;
}

bool isDue(const PushProfile& job, SystemTime now, const std::string& timeZone) {
    using Schedule = PushProfile::Schedule;
    if (const auto* interval = std::get_if<Schedule::Interval>(&job.schedule.value)) {
        if (!job.lastRun) {
            return true;
        }
        const double elapsed = referenceSeconds(now) - *job.lastRun;
        return elapsed >= static_cast<double>(intervalSeconds(interval->minutes));
    }
    if (const auto* daily = std::get_if<Schedule::Daily>(&job.schedule.value)) {
        const auto slot = dailySlot(now, daily->hour, daily->minute, timeZone);
        if (!slot || *slot > now) {
            return false;
        }
        return !job.lastRun || *job.lastRun < referenceSeconds(*slot);
    }
    return false;
}

std::optional<SystemTime> nextRun(const PushProfile& job, SystemTime now,
                                  const std::string& timeZone) {
    using Schedule = PushProfile::Schedule;
    if (const auto* interval = std::get_if<Schedule::Interval>(&job.schedule.value)) {
        if (!job.lastRun) {
            return now;
        }
        // Past what a time point holds (some centuries on), the job has no next run to show.
        const double next = *job.lastRun + static_cast<double>(intervalSeconds(interval->minutes));
        constexpr double latest = 7.0e9;
        if (!(next < latest && next > -latest)) {
            return std::nullopt;
        }
        return fromReferenceSeconds(next);
    }
    if (const auto* daily = std::get_if<Schedule::Daily>(&job.schedule.value)) {
        const auto slot = dailySlot(now, daily->hour, daily->minute, timeZone);
        if (!slot) {
            return std::nullopt;
        }
        if (now < *slot || !job.lastRun || *job.lastRun < referenceSeconds(*slot)) {
            return slot;
        }
        // The day after the slot's day, its hour and minute found again on that day (a day with
        // a daylight-saving change is not 24 hours long).
        return wallTime(*slot, 1, daily->hour, daily->minute, timeZone);
    }
    return std::nullopt;
}

}  // namespace tarnwick::app
