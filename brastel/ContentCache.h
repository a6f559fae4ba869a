// The fetched contents of one domain's files, kept on disk below $XDG_CACHE_HOME up to a size
// limit: the least recently used go first, never a file that is open.
#pragma once

#include <cstdint>
#include <filesystem>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace tarnwick::brastel {

class ContentCache {
public:
    // The folder is created 0700 (and checked private); what it holds from an earlier run is
    // removed, since nothing records which version it is.
    ContentCache(std::filesystem::path folder, std::int64_t limitBytes);

    // Opens the cached content of the key at the version for reading and pins it until
    // unpin(); none when it is not cached at that version. Answers the open descriptor.
    std::optional<int> openPinned(const std::string& key, const std::string& version);
    // Takes the fetched file into the cache (moved, or copied when it sits on another file
    // system), replacing an older version and pinned `pins` times (each undone by unpin()), then
    // evicts down to the limit. Throws std::system_error.
    void put(const std::string& key, const std::string& version,
             const std::filesystem::path& fetched, int pins = 0);
    void unpin(const std::string& key);

    std::int64_t bytes() const;

private:
    struct Entry {
        std::filesystem::path path;
        std::string version;
        std::int64_t size = 0;
        int pins = 0;
        std::list<std::string>::iterator use;
    };
    void evictLocked();

    std::filesystem::path folder_;
    std::int64_t limit_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, Entry> entries_;
    std::list<std::string> uses_;  // most recent first
    std::int64_t bytes_ = 0;
    std::uint64_t serial_ = 0;
};

}  // namespace tarnwick::brastel
