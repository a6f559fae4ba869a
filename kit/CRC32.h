// The CRC-32 of uploaded files (the zlib and PNG CRC, CRC-32/ISO-HDLC), fed block by block, and
// the join of two slices' values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tarnwick::kit {

class CRC32 {
public:
    CRC32() = default;

    // Feeds bytes in order. Reads the block in place: no copy, no allocation.
    void update(std::span<const std::byte> bytes) { update(bytes.data(), bytes.size()); }
    void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
    void update(const void* data, std::size_t size);

    // The CRC-32 of every byte fed so far; reading does not end the accumulator.
    std::uint32_t value() const { return ~crc_; }
    // `value` as exactly eight lower-case hexadecimal digits.
    std::string hex() const;
    // The CRC-32 of `secondLength` bytes whose CRC-32 is `second`, appended to bytes whose
    // CRC-32 is `first`: slices hashed apart join into the value of the whole.
    static std::uint32_t combine(std::uint32_t first, std::uint32_t second,
                                 std::int64_t secondLength);
    // Eight lower-case hexadecimal digits.
    static std::string hex(std::uint32_t value);

private:
    std::uint32_t crc_ = 0xFFFFFFFFu;  // the running register, not yet inverted
};

}  // namespace tarnwick::kit
