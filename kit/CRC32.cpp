// CRC-32 through libdeflate, whose routine uses the carry-less multiply of the CPU when present.
#include "kit/CRC32.h"

#include <libdeflate.h>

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
    char buf[9];
    std::snprintf(buf, sizeof buf, "%08x", value());
    return std::string(buf, 8);
}

}  // namespace tarnwick::kit
