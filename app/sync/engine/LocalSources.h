// The device item each local source of a job goes to, and the first two sources that would share
// one: each folder's prune would send the other's files to the Recycle Bin.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace tarnwick::app {

// Whether two paths name one file or folder: the same inode when both exist, else the same text
// once "." and ".." steps and a trailing slash are gone.
bool sameSource(const std::string& a, const std::string& b);

// The name of the item a local source file or folder becomes in the job's device folder: its last
// path component in NFC.
std::string deviceNameOf(const std::string& sourcePath);

// The first of `sourcePaths` that is another file or folder than `candidate` but goes to its device
// name. The same file or folder named again (by the same or another path) is one source.
std::optional<std::size_t> sourceTakingDeviceName(const std::vector<std::string>& sourcePaths,
                                                  const std::string& candidate);

// Two local sources that are not the same file or folder but go to one device name.
struct SharedDeviceName {
    std::size_t first = 0;   // the earlier source's index
    std::size_t second = 0;  // the later one's
    std::string name;        // the device name both go to
};

// The first such pair, in source order.
std::optional<SharedDeviceName> firstSharedDeviceName(const std::vector<std::string>& sourcePaths);

}  // namespace tarnwick::app
