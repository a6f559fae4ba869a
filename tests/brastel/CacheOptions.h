// The content cache's options in the tests: the limit a test sets, on a disk that always has
// room, so that no test depends on the free space of the machine it runs on.
#pragma once

#include <cstdint>
#include <filesystem>
#include <limits>

#include "brastel/ContentCache.h"

namespace tarnwick::test {

inline brastel::ContentCache::Options cacheOptions(std::int64_t limitBytes) {
    return {.limitBytes = limitBytes, .freeBytes = [](const std::filesystem::path&) {
                return std::numeric_limits<std::int64_t>::max();
            }};
}

}  // namespace tarnwick::test
