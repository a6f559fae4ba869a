// Where the domains are mounted: one folder per domain below ~/Tarnwick, named after the device,
// and the clearing of mounts a crashed run left behind.
#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace tarnwick::brastel {

// ~/Tarnwick.
std::filesystem::path mountRoot();

// The device name made one safe file name ("/" and control characters become "_"; "", "." and
// ".." become "Device"), then made unique among `taken` by " 2", " 3"..., cut between characters
// to at most 255 bytes.
std::string mountName(const std::string& displayName, const std::set<std::string>& taken);

// The mount points of brastel's type below the folder, from /proc/self/mountinfo.
std::vector<std::filesystem::path> brastelMountsBelow(const std::filesystem::path& folder);

// Detaches every brastel mount below the folder (fusermount3 -u -z): a run that ended without
// unmounting leaves mounts whose every access fails with ENOTCONN.
void clearStaleMounts(const std::filesystem::path& folder);

}  // namespace tarnwick::brastel
