// An exclusive lock on a lock file (flock), held while the object lives: closing the file releases
// it, also when the process ends without a word, so a lock is never left behind by a crash.
#pragma once

#include <filesystem>
#include <optional>

#include "platform/UniqueFd.h"

namespace tarnwick::platform {

class FileLock {
public:
    // Waits until no other open file holds the lock. The file is made (0600) when missing and
    // never replaced, so every process locks the same inode. Throws std::system_error.
    static FileLock acquire(const std::filesystem::path& path);
    // The lock when no other open file holds it, nothing when one does. Throws std::system_error.
    static std::optional<FileLock> tryAcquire(const std::filesystem::path& path);

private:
    explicit FileLock(UniqueFd fd) : fd_(std::move(fd)) {}

    UniqueFd fd_;
};

}  // namespace tarnwick::platform
