// CRC-32 over one 256 MiB buffer: kit::CRC32 against zlib's crc32 and the plain table loop, in
// one run. Each contender gets the same buffer, a warm-up pass, and the best of several passes.
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <vector>

#include "kit/CRC32.h"
#include "tests/support/ReferenceCrc32.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Result {
    const char* name;
    double gbPerSec;
    std::uint32_t crc;
};

Result measure(const char* name, int passes, const std::vector<unsigned char>& buf,
               const std::function<std::uint32_t()>& run) {
    std::uint32_t crc = run();  // warm-up: page in the buffer, settle the clock
    double best = 1e30;
    for (int i = 0; i < passes; ++i) {
        auto t0 = Clock::now();
        crc = run();
        std::chrono::duration<double> dt = Clock::now() - t0;
        best = std::min(best, dt.count());
    }
    return {name, static_cast<double>(buf.size()) / best / 1e9, crc};
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
    int passes = argc > 2 ? std::atoi(argv[2]) : 5;
    std::vector<unsigned char> buf(mib << 20);
    std::mt19937_64 rng(42);
    for (std::size_t i = 0; i + 8 <= buf.size(); i += 8) {
        std::uint64_t v = rng();
        std::copy_n(reinterpret_cast<unsigned char*>(&v), 8, buf.data() + i);
    }

    const Result ours = measure("tarnwick CRC32 (libdeflate)", passes, buf, [&] {
        tarnwick::kit::CRC32 c;
        c.update(buf.data(), buf.size());
        return c.value();
    });
    const Result zlib = measure("zlib crc32", passes, buf, [&] {
        // zlib takes at most 4 GiB per call; one call covers this buffer.
        return static_cast<std::uint32_t>(
            crc32(crc32(0, nullptr, 0), buf.data(), static_cast<uInt>(buf.size())));
    });
    const Result table = measure("byte-at-a-time table", std::max(1, passes / 2), buf, [&] {
        return tarnwick::test::referenceCrc32(buf.data(), buf.size());
    });

    std::printf("CRC-32 over %zu MiB, best of %d passes\n", mib, passes);
    for (const auto& r : {ours, zlib, table}) {
        std::printf("  %-30s %8.2f GB/s   crc %08x\n", r.name, r.gbPerSec, r.crc);
    }
    std::printf("  ratio ours / zlib:  %6.2fx\n", ours.gbPerSec / zlib.gbPerSec);
    std::printf("  ratio ours / table: %6.2fx\n", ours.gbPerSec / table.gbPerSec);
    if (ours.crc != zlib.crc || ours.crc != table.crc) {
        std::fprintf(stderr, "CRC values differ\n");
        return 1;
    }
    return 0;
}
