// The defaults keys of the sync jobs that the preferences edit, with the value an absent key reads
// as; the store, the log and the notification sender read them through these names.
#pragma once

#include <cstdint>

namespace tarnwick::app::syncSettings {

// Whether the scheduler starts due jobs (absent: on).
inline constexpr const char* schedulerEnabledKey = "schedulerEnabled";
inline constexpr bool schedulerEnabledDefault = true;

// Each job log's size limit in millions of bytes (absent: 2; the preferences offer 1 to 50).
inline constexpr const char* logMaxMBKey = "syncLog.maxMB";
inline constexpr std::int64_t logMaxMBDefault = 2;
inline constexpr std::int64_t logMaxMBLowest = 1;
inline constexpr std::int64_t logMaxMBHighest = 50;

// Which finished runs are announced (absent: off).
inline constexpr const char* notifyOnSuccessKey = "notify.onSuccess";
inline constexpr const char* notifyOnErrorKey = "notify.onError";

}  // namespace tarnwick::app::syncSettings
