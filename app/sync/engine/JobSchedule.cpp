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

std::optional<SystemTime> dailySlot(SystemTime now, std::int64_t hour, std::int64_t minute,
                                    const std::string& timeZone) {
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

}  // namespace tarnwick::app
