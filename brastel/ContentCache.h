// The fetched contents of one domain's files, kept on disk below $XDG_CACHE_HOME up to a size
// limit: the least recently used go first, never a file that is open.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace tarnwick::brastel {

class ContentCache {
public:
    struct Options {
        std::int64_t limitBytes = std::int64_t{4} << 30;
        // The free space the cache leaves its disk: its limit is the smaller of limitBytes and
        // what keeps that much free.
        std::int64_t reserveBytes = std::int64_t{1} << 30;
        // The free space of the disk holding the folder; statvfs by default.
        std::function<std::int64_t(const std::filesystem::path&)> freeBytes;
    };
    // The folder is created 0700 (and checked private); what it holds from an earlier run is
    // removed, since nothing records which version it is.
    ContentCache(std::filesystem::path folder, Options options);

    // Opens the cached content of the key at the version for reading and pins it until
    // unpin(); none when it is not cached at that version. Answers the open descriptor.
    std::optional<int> openPinned(const std::string& key, const std::string& version);
    // Takes the fetched file into the cache (moved, or copied when it sits on another file
    // system), replacing an older version and pinned `pins` times (each undone by unpin()), then
    // evicts down to the limit. Throws std::system_error.
    void put(const std::string& key, const std::string& version,
             const std::filesystem::path& fetched, int pins = 0);
    void unpin(const std::string& key);
    // Evicts the least recently used files not open until a file of that size fits within the
    // limit (before a fetch of it starts).
    void makeRoom(std::int64_t incoming);
    // The disk was found full (a fetch's file could not be written): logs it and evicts every
    // file not open. Answers the bytes given up.
    std::int64_t diskFull();

    std::int64_t bytes() const;

private:
    struct Entry {
        std::filesystem::path path;
        std::string version;
        std::int64_t size = 0;
        int pins = 0;
        std::list<std::string>::iterator use;
    };
    // Evicts down to the limit, less room for a file of `incoming` bytes on its way.
    void evictLocked(std::int64_t incoming = 0);
    // The most the cache may hold now: the setting, or less to keep the disk's reserve free.
    std::int64_t limitLocked() const;
    // Removes the entry's file and forgets it; answers the next use after it.
    std::list<std::string>::iterator dropLocked(std::list<std::string>::iterator use);

    std::filesystem::path folder_;
    Options options_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, Entry> entries_;
    std::list<std::string> uses_;  // most recent first
    std::int64_t bytes_ = 0;
    std::uint64_t serial_ = 0;
};

}  // namespace tarnwick::brastel
