// CRC-32 check values, block feeding, and agreement with the plain table algorithm.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "kit/CRC32.h"
#include "tests/support/ReferenceCrc32.h"

namespace tarnwick::kit {
namespace {

using test::referenceCrc32;

TEST(CRC32, CheckValues) {
    const std::pair<std::string, const char*> cases[] = {
        {"abc", "352441c2"},
        {"123456789", "cbf43926"},
        {"", "00000000"},
        {"The quick brown fox jumps over the lazy dog", "414fa339"},
    };
    for (const auto& [input, hex] : cases) {
        CRC32 c;
        c.update(input);
        EXPECT_EQ(c.hex(), hex) << "'" << input << "'";
    }
}

TEST(CRC32, BlocksReadsAndEmptyBlocks) {
    CRC32 split;
    split.update("a");
    EXPECT_EQ(split.hex(), "e8b7be43");  // reading does not end the accumulator
    split.update(std::string_view{});
    split.update(nullptr, 0);
    split.update("b");
    split.update("c");
    EXPECT_EQ(split.hex(), "352441c2");
    EXPECT_EQ(split.value(), 0x352441c2u);

    CRC32 none;
    none.update(std::string_view{});
    EXPECT_EQ(none.value(), 0u);
}

TEST(CRC32, HexKeepsLeadingZeros) {
    CRC32 c;
    c.update("x31");
    EXPECT_EQ(c.value(), 0x001685f0u);
    EXPECT_EQ(c.hex(), "001685f0");
}

TEST(CRC32, AgreesWithTableAlgorithmAcrossSizesAndAlignments) {
    std::mt19937 rng(7);
    std::vector<unsigned char> data(1 << 20);
    for (auto& b : data) {
        b = static_cast<unsigned char>(rng());
    }
    // Sizes around the vector widths and odd offsets reach the library's head and tail paths.
    const std::size_t sizes[] = {1, 7, 15, 16, 17, 63, 64, 65, 255, 256, 4095, 65537, 1 << 20};
    for (std::size_t offset : {0u, 1u, 3u}) {
        for (std::size_t size : sizes) {
            if (offset + size > data.size()) {
                continue;
            }
            CRC32 one;
            one.update(std::as_bytes(std::span(data.data() + offset, size)));
            CRC32 halves;
            halves.update(data.data() + offset, size / 2);
            halves.update(data.data() + offset + size / 2, size - size / 2);
            auto want = referenceCrc32(data.data() + offset, size);
            EXPECT_EQ(one.value(), want) << "size " << size << " offset " << offset;
            EXPECT_EQ(halves.value(), want) << "size " << size << " offset " << offset;
        }
    }
}

}  // namespace
}  // namespace tarnwick::kit
