// CRC-32 through libdeflate, whose routine uses the carry-less multiply of the CPU when present;
// zlib joins two slices' values.
#include "kit/CRC32.h"

#include <libdeflate.h>
#include <zlib.h>

#include <cstdio>

namespace tarnwick::kit {

void CRC32::update(const void* data, std::size_t size) {
    if (size == 0) {
        return;
    }
    // libdeflate works on the finished value (inverted register), as zlib's crc32 does.
    crc_ = ~libdeflate_crc32(~crc_, data, size);
}

std::string CRC32::hex() const {
    return hex(value());
}

std::string CRC32::hex(std::uint32_t value) {
    char buf[9];
    std::snprintf(buf, sizeof buf, "%08x", value);
    return std::string(buf, 8);
}

std::uint32_t CRC32::combine(std::uint32_t first, std::uint32_t second, std::int64_t secondLength) {
    return static_cast<std::uint32_t>(
        crc32_combine64(first, second, static_cast<z_off64_t>(secondLength)));
}

}  // namespace tarnwick::kit
