// The push decision every source shares: whether a source file goes to the device, by the job's
// policy, the source's size and time and the device's item at that path.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app/sync/engine/PushProfile.h"
#include "kit/DriveNode.h"

namespace tarnwick::app {

// Seconds since 1970 of 0001-01-01, earlier than any real time: the time of a file whose time
// cannot be read.
inline constexpr double distantPast = -62135596800.0;

// The device item's modification time in seconds since 1970; distantPast when it is missing or
// not an internet date-time.
double remoteTime(const std::optional<std::string>& modifyTime);

// No item: upload. An item: addMissingOnly skips; sizeDiffers uploads when the sizes differ;
// newerWins uploads when the source is more than 2 s newer (strictly).
bool shouldUpload(PushProfile::Policy policy, const std::optional<kit::DriveNode>& node,
                  std::int64_t sourceSize, double sourceTime);

// parent + "/" + name, where a parent of exactly "/" counts as empty.
std::string childPath(const std::string& parent, const std::string& name);

}  // namespace tarnwick::app
