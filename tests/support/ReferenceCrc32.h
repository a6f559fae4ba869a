// The plain byte-at-a-time table CRC-32 (reflected 0xEDB88320, register starting all ones): the
// yardstick that tests check the library routine against and that the benchmark races.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace tarnwick::test {

inline std::uint32_t referenceCrc32(const unsigned char* p, std::size_t n) {
    static const auto table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            for (int k = 0; k < 8; ++k) {
                c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
            }
            t[i] = c;
        }
        return t;
    }();
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < n; ++i) {
        crc = (crc >> 8) ^ table[(crc ^ p[i]) & 0xFF];
    }
    return ~crc;
}

}  // namespace tarnwick::test
