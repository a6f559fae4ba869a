// The content cache: files named by a serial number, an index in memory, LRU by a use list.
#include "brastel/ContentCache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/Files.h"
#include "platform/Paths.h"

namespace tarnwick::brastel {

ContentCache::ContentCache(std::filesystem::path folder, std::int64_t limitBytes)
    : folder_(std::move(folder)), limit_(limitBytes) {
    platform::createFolders(folder_, 0700);
    platform::requirePrivateFolder(folder_);
    for (const auto& entry : std::filesystem::directory_iterator(folder_)) {
        std::filesystem::remove_all(entry.path());
    }
}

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
    ++it->second.pins;
    uses_.splice(uses_.begin(), uses_, it->second.use);
    return fd;
}

void ContentCache::put(const std::string& key, const std::string& version,
                       const std::filesystem::path& fetched, int pins) {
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
        it->second.pins += pins;
        uses_.splice(uses_.begin(), uses_, it->second.use);
    } else {
        uses_.push_front(key);
        entries_[key] = {
            .path = target, .version = version, .size = size, .pins = pins, .use = uses_.begin()};
    }
    bytes_ += size;
    evictLocked();
}

void ContentCache::unpin(const std::string& key) {
    std::lock_guard lock(mutex_);
    const auto it = entries_.find(key);
    if (it != entries_.end() && it->second.pins > 0) {
        --it->second.pins;
    }
    evictLocked();
}

std::int64_t ContentCache::bytes() const {
    std::lock_guard lock(mutex_);
    return bytes_;
}

void ContentCache::evictLocked() {
    for (auto use = uses_.end(); bytes_ > limit_ && use != uses_.begin();) {
        --use;
        const auto it = entries_.find(*use);
        if (it->second.pins > 0) {
            continue;
        }
        std::error_code ec;
        std::filesystem::remove(it->second.path, ec);
        bytes_ -= it->second.size;
        entries_.erase(it);
        use = uses_.erase(use);
    }
}

}  // namespace tarnwick::brastel
