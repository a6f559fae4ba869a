// CRC-32 over one 256 MiB buffer: kit::CRC32 against zlib's crc32 and the plain table loop, in
// one run; then the same bytes as a file (in TMPDIR): the upload's pass over a file, in slices on
// a few threads, against one thread reading it in 1 MiB pieces. Each contender gets the same
// bytes, a warm-up pass, and the best of several passes taken in turn with the others.
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "kit/CRC32.h"
#include "kit/FileCRC32.h"
#include "tests/support/ReferenceCrc32.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Contender {
    const char* name;
    std::function<std::uint32_t()> run;
    double best = 1e30;  // seconds
    std::uint32_t crc = 0;
};

// Passes go round the contenders in turn, so that a burst of load on a shared machine hits all
// of them alike instead of one contender's whole series.
void race(std::vector<Contender>& contenders, int passes) {
    for (auto& c : contenders) {
        c.crc = c.run();  // warm-up: page in the buffer, settle the clock
    }
    for (int i = 0; i < passes; ++i) {
        for (auto& c : contenders) {
            auto t0 = Clock::now();
            c.crc = c.run();
            std::chrono::duration<double> dt = Clock::now() - t0;
            c.best = std::min(c.best, dt.count());
        }
    }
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

    std::vector<Contender> contenders{
        {"tarnwick CRC32 (libdeflate)",
         [&] {
             tarnwick::kit::CRC32 c;
             c.update(buf.data(), buf.size());
             return c.value();
         }},
        {"zlib crc32",
         [&] {
             // zlib takes at most 4 GiB per call; one call covers this buffer.
             return static_cast<std::uint32_t>(
                 crc32(crc32(0, nullptr, 0), buf.data(), static_cast<uInt>(buf.size())));
         }},
        {"byte-at-a-time table",
         [&] { return tarnwick::test::referenceCrc32(buf.data(), buf.size()); }},
    };
    race(contenders, passes);

    auto gbPerSec = [&](const Contender& c) {
        return static_cast<double>(buf.size()) / c.best / 1e9;
    };
    const auto& ours = contenders[0];
    const auto& zlib = contenders[1];
    const auto& table = contenders[2];
    std::printf("CRC-32 over %zu MiB, best of %d passes\n", mib, passes);
    for (const auto& c : contenders) {
        std::printf("  %-30s %8.2f GB/s   crc %08x\n", c.name, gbPerSec(c), c.crc);
    }
    std::printf("  ratio ours / zlib:  %6.2fx\n", gbPerSec(ours) / gbPerSec(zlib));
    std::printf("  ratio ours / table: %6.2fx\n", gbPerSec(ours) / gbPerSec(table));
    if (ours.crc != zlib.crc || ours.crc != table.crc) {
        std::fprintf(stderr, "CRC values differ\n");
        return 1;
    }

    const char* tmp = std::getenv("TMPDIR");
    const std::filesystem::path file =
        std::filesystem::path(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") /
        ("tarnwick-crc32-bench-" + std::to_string(::getpid()));
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(buf.data()), static_cast<std::streamsize>(buf.size()));
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    std::filesystem::remove(file);  // the descriptor keeps the bytes until it is closed
    const auto length = static_cast<std::int64_t>(buf.size());
    std::vector<Contender> files{
        {"file, slices on threads",
         [&] { return tarnwick::kit::fileChecksum(fd, length, {}).value; }},
        {"file, one thread, 1 MiB reads",
         [&] {
             return tarnwick::kit::fileChecksum(fd, length, {.threads = 1, .readBytes = 1 << 20})
                 .value;
         }},
    };
    race(files, passes);
    ::close(fd);
    std::printf("CRC-32 of a %zu MiB file in %s, best of %d passes\n", mib,
                file.parent_path().c_str(), passes);
    for (const auto& c : files) {
        std::printf("  %-30s %8.2f GB/s   crc %08x\n", c.name, gbPerSec(c), c.crc);
    }
    std::printf("  ratio slices / one thread: %6.2fx\n", gbPerSec(files[0]) / gbPerSec(files[1]));
    if (files[0].crc != ours.crc || files[1].crc != ours.crc) {
        std::fprintf(stderr, "CRC values differ\n");
        return 1;
    }
    return 0;
}
