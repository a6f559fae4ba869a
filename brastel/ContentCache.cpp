// The content cache: files named by a serial number, an index in memory, LRU by a use list.
#include "brastel/ContentCache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <system_error>

#include "platform/Files.h"
#include "platform/Identity.h"
#include "platform/Log.h"
#include "platform/Paths.h"

namespace tarnwick::brastel {

namespace {

const platform::Logger& log() {
    static const platform::Logger logger(platform::identity::application, "brastel.cache");
    return logger;
}

std::int64_t freeSpace(const std::filesystem::path& folder) {
    struct statvfs st {};
    // When statvfs fails the free space counts as unbounded, so limitLocked() falls back to
    // limitBytes instead of emptying the cache.
    if (::statvfs(folder.c_str(), &st) != 0) {
        return std::numeric_limits<std::int64_t>::max();
    }
    return static_cast<std::int64_t>(st.f_bavail) * static_cast<std::int64_t>(st.f_frsize);
}

}  // namespace

ContentCache::ContentCache(std::filesystem::path folder, Options options)
    : folder_(std::move(folder)), options_(std::move(options)) {
    if (!options_.freeBytes) {
        options_.freeBytes = freeSpace;
    }
    platform::createFolders(folder_, 0700);
    platform::requirePrivateFolder(folder_);
    for (const auto& entry : std::filesystem::directory_iterator(folder_)) {
        std::filesystem::remove_all(entry.path());
    }
}

// A different version counts as a miss and leaves the entry in place; a later put() for the key
// replaces it.
std::optional<int> ContentCache::openPinned(const std::string& key, const std::string& version) {
    std::lock_guard lock(mutex_);
    const auto it = entries_.find(key);
    if (it == entries_.end() || it->second.version != version) {
        return std::nullopt;
    }
    const int fd = ::open(it->second.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    // Pinned only once the open has succeeded, so a caller that gets nothing has no unpin() to
    // make.
    ++it->second.pins;
    // splice relinks the node without invalidating the iterator kept in the entry.
    uses_.splice(uses_.begin(), uses_, it->second.use);
    return fd;
}

void ContentCache::put(const std::string& key, const std::string& version,
                       const std::filesystem::path& fetched, int pins) {
    // The lock covers only taking a serial, which gives each call its own target name. The move or
    // copy then runs unlocked, so a slow copy does not hold up readers, and the key is looked up
    // afterwards because the entries may have changed meanwhile.
    std::unique_lock lock(mutex_);
    const auto target = folder_ / std::to_string(++serial_);
    lock.unlock();
    std::error_code ec;
    std::filesystem::rename(fetched, target, ec);
    if (ec == std::errc::cross_device_link) {
        std::filesystem::copy_file(fetched, target);
        std::filesystem::remove(fetched);
    } else if (ec) {
        throw std::system_error(ec, "content cache");
    }
    ::chmod(target.c_str(), 0600);
    const auto size = static_cast<std::int64_t>(std::filesystem::file_size(target));
    lock.lock();
    const auto it = entries_.find(key);
    if (it != entries_.end()) {
        // An open reader keeps its descriptor; the old file's name goes at once.
        std::filesystem::remove(it->second.path, ec);
        bytes_ -= it->second.size;
        it->second.path = target;
        it->second.version = version;
        it->second.size = size;
        // Pins add up across versions because unpin() knows only the key: with 2 readers on the
        // old file and `pins` 1, the entry needs 3 unpins before it can be evicted.
        it->second.pins += pins;
        uses_.splice(uses_.begin(), uses_, it->second.use);
    } else {
        // The key goes in first so that uses_.begin() below is its own node.
        uses_.push_front(key);
        entries_[key] = {
            .path = target, .version = version, .size = size, .pins = pins, .use = uses_.begin()};
    }
    bytes_ += size;
    // An unpinned file larger than the limit is itself evicted here, after everything else
    // unpinned.
    evictLocked();
}

void ContentCache::unpin(const std::string& key) {
    std::lock_guard lock(mutex_);
    const auto it = entries_.find(key);
    if (it != entries_.end() && it->second.pins > 0) {
        --it->second.pins;
    }
    // Pinned files may have kept the cache above its limit, so a released pin is a chance to
    // shrink it.
    evictLocked();
}

std::int64_t ContentCache::bytes() const {
    std::lock_guard lock(mutex_);
    return bytes_;
}

std::int64_t ContentCache::diskFull() {
    log().error("the content cache's disk is full: the files not open are given up");
    std::lock_guard lock(mutex_);
    const auto before = bytes_;
    for (auto use = uses_.begin(); use != uses_.end();) {
        // dropLocked() already answers the following node, so only a pinned one is stepped over.
        use = entries_.at(*use).pins > 0 ? std::next(use) : dropLocked(use);
    }
    return before - bytes_;
}

std::int64_t ContentCache::limitLocked() const {
    // The cache's own files count as room: evicting them frees it.
    const std::int64_t free = options_.freeBytes(folder_);
    // The comparison avoids overflow when the free space is reported as the maximum.
    const std::int64_t room =
        free > std::numeric_limits<std::int64_t>::max() - bytes_ ? free : bytes_ + free;
    // With 3 GiB cached, 0.5 GiB free and a 1 GiB reserve, room is 3.5 GiB and the limit 2.5 GiB,
    // so 0.5 GiB must go. A reserve larger than the room gives 0.
    return std::max<std::int64_t>(0, std::min(options_.limitBytes, room - options_.reserveBytes));
}

std::list<std::string>::iterator ContentCache::dropLocked(std::list<std::string>::iterator use) {
    const auto it = entries_.find(*use);
    std::error_code ec;
    std::filesystem::remove(it->second.path, ec);
    bytes_ -= it->second.size;
    // The map entry goes before the list node, since `use` must stay valid until the last line
    // returns its successor.
    entries_.erase(it);
    return uses_.erase(use);
}

void ContentCache::makeRoom(std::int64_t incoming) {
    std::lock_guard lock(mutex_);
    evictLocked(std::max<std::int64_t>(incoming, 0));
}

void ContentCache::evictLocked(std::int64_t incoming) {
    // Evicting frees as much disk as it takes off bytes_: the limit is computed once.
    const auto limit = limitLocked();
    // Walks from the least recently used end. With a limit of 100, 90 held and 30 incoming, it
    // stops once 70 or less is held, or when only pinned files remain.
    for (auto use = uses_.end(); bytes_ + incoming > limit && use != uses_.begin();) {
        --use;
        if (entries_.at(*use).pins > 0) {
            continue;
        }
        // The result is the node behind the dropped one, so the next decrement lands on the one
        // before it.
        use = dropLocked(use);
    }
}

}  // namespace tarnwick::brastel
