// CRC-32 check values, block feeding, agreement with the plain table algorithm, joined slices,
// and the pass over a file on several threads.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <random>
#include <stop_token>
#include <vector>

#include "kit/CRC32.h"
#include "kit/FileCRC32.h"
#include "platform/Cancelled.h"
#include "tests/support/FileBytes.h"
#include "tests/support/ReferenceCrc32.h"
#include "tests/support/TestEnv.h"

namespace tarnwick::kit {
namespace {

using test::referenceCrc32;

// The hex form is eight lower-case digits, and a CRC fed no bytes must read as zero, which the
// empty input checks.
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
    // Both ways of passing an empty block, a default view and a null pointer with length 0, must
    // leave the running value alone. The bytes a, b and c then give the same 352441c2 that
    // CheckValues expects for them in one block.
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
    // This input is chosen because its CRC starts with two zero digits: printed without padding,
    // 0x001685f0 would come out as 1685f0.
    c.update("x31");
    EXPECT_EQ(c.value(), 0x001685f0u);
    EXPECT_EQ(c.hex(), "001685f0");
}

TEST(CRC32, AgreesWithTableAlgorithmAcrossSizesAndAlignments) {
    // The fixed seed gives the same bytes on every run, so a mismatch can be reproduced from the
    // size and offset in its message.
    std::mt19937 rng(7);
    std::vector<unsigned char> data(1 << 20);
    for (auto& b : data) {
        b = static_cast<unsigned char>(rng());
    }
    // Sizes around the vector widths and odd offsets reach the library's head and tail paths.
    const std::size_t sizes[] = {1, 7, 15, 16, 17, 63, 64, 65, 255, 256, 4095, 65537, 1 << 20};
    for (std::size_t offset : {0u, 1u, 3u}) {
        for (std::size_t size : sizes) {
            // The largest size fills the whole buffer, so it runs at offset 0 only; at offset 1 it
            // would read one byte past the end.
            if (offset + size > data.size()) {
                continue;
            }
            CRC32 one;
            one.update(std::as_bytes(std::span(data.data() + offset, size)));
            // The same range fed in two blocks must match the single block. Integer division
            // leaves the odd byte to the second block: size 7 splits into 3 and 4, and size 1 into
            // an empty block and one byte.
            CRC32 halves;
            halves.update(data.data() + offset, size / 2);
            halves.update(data.data() + offset + size / 2, size - size / 2);
            auto want = referenceCrc32(data.data() + offset, size);
            EXPECT_EQ(one.value(), want) << "size " << size << " offset " << offset;
            EXPECT_EQ(halves.value(), want) << "size " << size << " offset " << offset;
        }
    }
}

TEST(CRC32, SlicesJoinIntoTheValueOfTheWhole) {
    const std::string bytes = test::patternText(10'000);
    // Cuts at 0 and 10'000 leave one side empty, so joining with the CRC of no bytes must give
    // back the other side's value. The length passed to combine is that of the tail: a cut at
    // 4'999 passes 5'001.
    for (std::size_t cut : {0u, 1u, 4'999u, 9'999u, 10'000u}) {
        CRC32 head;
        head.update(std::string_view(bytes).substr(0, cut));
        CRC32 tail;
        tail.update(std::string_view(bytes).substr(cut));
        EXPECT_EQ(
            CRC32::combine(head.value(), tail.value(), bytes.size() - cut),
            referenceCrc32(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()))
            << "cut at " << cut;
    }
}

// The fixture owns the single descriptor that open() returns, so a test calls open() once and does
// not close the result itself. A failed open leaves -1, which the destructor skips.
class FileCRC32Test : public ::testing::Test {
protected:
    test::TempDir dir{"crc"};

    int open(const std::string& bytes) {
        const auto path = dir.path() / "file";
        test::writeText(path, bytes);
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        return fd_;
    }
    ~FileCRC32Test() override {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }

private:
    int fd_ = -1;
};

TEST_F(FileCRC32Test, SlicesOnThreadsGiveTheValueOfOnePassAndReportProgress) {
    // The length is a multiple of neither the read sizes nor the thread counts above one, so short
    // last reads and uneven slices occur: 24 reads of 4096 bytes cover 98'304 and leave 1'699.
    const std::string bytes = test::patternText(100'003);
    const int fd = open(bytes);
    auto crcOf = [&](std::size_t n) {
        return referenceCrc32(reinterpret_cast<const unsigned char*>(bytes.data()), n);
    };
    // The expected hashed count is the smaller of the length asked for and the file's 100'003
    // bytes. With a 10'000-byte minimum, 30'000 bytes have room for three slices, not 16. Four
    // equal slices of 400'000 bytes would start at 0, 100'000, 200'000 and 300'000, so the last
    // two lie wholly past the end.
    const struct Case {
        const char* name;
        std::int64_t length;  // asked for
        int threads;
        std::size_t readBytes;
        std::int64_t hashed;  // covered by the value
    } cases[] = {
        {"nothing", 0, 4, 4096, 0},
        {"one thread", 100'003, 1, 4096, 100'003},
        {"four slices, reads not dividing them", 100'003, 4, 4099, 100'003},
        {"more threads than slices fit", 30'000, 16, 4096, 30'000},
        {"a prefix of the file", 50'000, 3, 4096, 50'000},
        {"a file shorter than asked, one thread", 150'000, 1, 4096, 100'003},
        {"a file shorter than asked, the end inside a slice", 150'000, 4, 4096, 100'003},
        {"a file shorter than asked, whole slices past its end", 400'000, 4, 4096, 100'003},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The progress callback appends here without a lock, so the test relies on fileChecksum
        // never running two callbacks at once, whatever the thread count.
        std::vector<std::int64_t> seen;
        const FileCRC32 crc =
            fileChecksum(fd, c.length,
                         {.threads = c.threads,
                          .readBytes = c.readBytes,
                          .minSliceBytes = 10'000,
                          .progress = [&](std::int64_t n) { seen.push_back(n); }});
        EXPECT_EQ(crc.hashed, c.hashed);
        EXPECT_EQ(crc.value, crcOf(static_cast<std::size_t>(c.hashed)));
        // Progress is a running total over all slices, so it may repeat but never go back, and its
        // last report must equal the bytes hashed. A pass over nothing need not report at all.
        EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
        if (c.hashed > 0) {
            ASSERT_FALSE(seen.empty());
            EXPECT_EQ(seen.back(), c.hashed);
        }
    }
}

TEST_F(FileCRC32Test, AStopRequestEndsThePassAndAProgressErrorIsThePasssError) {
    const int fd = open(test::patternText(200'000));
    for (const int threads : {1, 4}) {
        SCOPED_TRACE(threads);
        // A stop request cannot be withdrawn, so each thread count needs a fresh source.
        std::stop_source stop;
        // The stop is requested from inside the callback, when the pass is already under way.
        // 200'000 bytes take about 49 reads of 4096, so there is work left to abandon.
        EXPECT_THROW(fileChecksum(fd, 200'000,
                                  {.threads = threads,
                                   .readBytes = 4096,
                                   .minSliceBytes = 10'000,
                                   .progress = [&](std::int64_t) { stop.request_stop(); }},
                                  stop.get_token()),
                     platform::Cancelled);
        // The callback's exception must reach the caller with its type intact, with four threads
        // as well as one. Were it to escape a std::thread's function, it would terminate the
        // process.
        EXPECT_THROW(
            fileChecksum(fd, 200'000,
                         {.threads = threads,
                          .readBytes = 4096,
                          .minSliceBytes = 10'000,
                          .progress = [&](std::int64_t) { throw std::runtime_error("full"); }}),
            std::runtime_error);
    }
    // A descriptor that cannot be read fails with the read's own error.
    EXPECT_THROW(fileChecksum(-1, 10, {}), std::system_error);
}

}  // namespace
}  // namespace tarnwick::kit
