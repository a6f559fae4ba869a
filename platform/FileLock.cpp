// flock on a file opened for the lock alone.
#include "platform/FileLock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <system_error>

namespace tarnwick::platform {
namespace {

UniqueFd openLockFile(const std::filesystem::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!fd) {
        throw std::system_error(errno, std::generic_category(), "open " + path.string());
    }
    return fd;
}

// Whether the lock was taken; false only when another file holds it and `wait` is off.
bool lock(const UniqueFd& fd, const std::filesystem::path& path, int operation) {
    while (::flock(fd.get(), operation) != 0) {
        if (errno == EWOULDBLOCK && (operation & LOCK_NB) != 0) {
            return false;
        }
        if (errno != EINTR) {
            throw std::system_error(errno, std::generic_category(), "lock " + path.string());
        }
    }
    return true;
}

}  // namespace

FileLock FileLock::acquire(const std::filesystem::path& path) {
    UniqueFd fd = openLockFile(path);
    lock(fd, path, LOCK_EX);
    return FileLock(std::move(fd));
}

std::optional<FileLock> FileLock::tryAcquire(const std::filesystem::path& path) {
    UniqueFd fd = openLockFile(path);
    if (!lock(fd, path, LOCK_EX | LOCK_NB)) {
        return std::nullopt;
    }
    return FileLock(std::move(fd));
}

}  // namespace tarnwick::platform
