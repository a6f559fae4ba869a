// When the scheduler starts a job: the due rule of each schedule kind, with the clock's reading and
// the time zone handed in, so that a test can stand on any day in any zone.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "app/sync/engine/PushProfile.h"

namespace tarnwick::app {

using SystemTime = std::chrono::system_clock::time_point;

// Today's hour:minute:00 in the zone (an IANA id; empty: the system's zone), on the Gregorian
// calendar: a time that a daylight-saving change skips today gives the first valid time after
// it, a time that occurs twice its first occurrence. None for an hour outside 0-23 or a minute
// outside 0-59.
std::optional<SystemTime> dailySlot(SystemTime now, std::int64_t hour, std::int64_t minute,
                                    const std::string& timeZone);

// The seconds an interval waits: at least one minute (an interval of zero or less would start the
// job at every tick), saturated instead of overflowing.
std::int64_t intervalSeconds(std::int64_t minutes);

// Whether the scheduler starts the job at `now`: manual never; an interval when the job never ran
// or its seconds have passed since its last run; daily when today's slot has come and the last
// run ended before it.
bool isDue(const PushProfile& job, SystemTime now, const std::string& timeZone);

// The due rule as a moment: when the job is next due (it is due exactly when that moment is not
// later than `now`). Manual: none. Interval: now when the job never ran, else its last run plus the
// interval (which may lie in the past). Daily: today's slot while it is ahead or the job has not
// run since it, else the slot one calendar day later. None when the calendar gives no such moment.
std::optional<SystemTime> nextRun(const PushProfile& job, SystemTime now,
                                  const std::string& timeZone);

// The stored time form (seconds since 2001-01-01 UTC) and back.
double referenceSeconds(SystemTime t);
SystemTime fromReferenceSeconds(double seconds);

}  // namespace tarnwick::app
