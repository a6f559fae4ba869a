// A size from a server's listing as the rows carry it: rows hold signed 64-bit sizes, and a
// server may report any unsigned 64-bit value, so a larger one shows as the largest row size
// instead of turning negative.
#pragma once

#include <cstdint>
#include <limits>

namespace tarnwick::app {

inline std::int64_t listedSize(std::uint64_t size) {
    constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return static_cast<std::int64_t>(size > max ? max : size);
}

}  // namespace tarnwick::app
