// Command line of the transfer benchmarks: where the device is and which file to move.
#pragma once

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

#include "bench/common/CurlSession.h"

namespace tarnwick::bench {

struct BenchArgs {
    BenchTarget target;
    std::string file;  // the source of the upload, the size of the download
    std::int64_t chunkMiB = 32;
    int rounds = 3;
    std::string label;      // names the device in the report ("emulator", "fast receiver")
    double minRatio = 0.8;  // the throughput ratio ours/curl the report checks
};

// --url URL --user NAME --drive NAME --file PATH --work DIR [--chunk-mib N] [--rounds N]
// [--label TEXT] [--min-ratio X]; the
// password comes from TARNWICK_BENCH_PASSWORD so that it is not on a command line.
inline BenchArgs parseBenchArgs(int argc, char** argv) {
    BenchArgs a;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view key = argv[i];
        const std::string value = argv[i + 1];
        if (key == "--url")
            a.target.baseURL = value;
        else if (key == "--user")
            a.target.username = value;
        else if (key == "--drive")
            a.target.drive = value;
        else if (key == "--file")
            a.file = value;
        else if (key == "--work")
            a.target.work = value;
        else if (key == "--chunk-mib")
            a.chunkMiB = std::stoll(value);
        else if (key == "--rounds")
            a.rounds = std::stoi(value);
        else if (key == "--label")
            a.label = value;
        else if (key == "--min-ratio")
            a.minRatio = std::stod(value);
        else
            throw std::invalid_argument("unknown option " + std::string(key));
    }
    const char* password = std::getenv("TARNWICK_BENCH_PASSWORD");
    a.target.password = password ? password : "";
    if (a.target.baseURL.empty() || a.target.username.empty() || a.target.drive.empty() ||
        a.file.empty() || a.target.work.empty()) {
        throw std::invalid_argument(
            "usage: --url URL --user NAME --drive NAME --file PATH --work DIR [--chunk-mib N] "
            "[--rounds N]");
    }
    return a;
}

}  // namespace tarnwick::bench
