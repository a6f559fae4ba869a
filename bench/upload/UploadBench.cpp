// A whole upload of one large file: Tarnwick's `upload(...)` (checksum pass, creation, chunked
// PATCHes, verification) against curl sending the same chunks as PATCHes to an upload created by
// hand, one after the other against the same device, each measured as its own process. Our time
// is split into hashing, sending and the rest (login, drive list, creation, verification).
#include <sys/mman.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <vector>

#include "bench/common/BenchArgs.h"
#include "bench/common/ChildRun.h"
#include "bench/common/CurlSession.h"
#include "kit/CRC32.h"
#include "kit/TusUpload.h"
#include "kit/UnifiDriveClient.h"
#include "platform/Files.h"

using namespace tarnwick;

namespace {

// The chunks as files of their own, so that curl reads each from disk as we do.
std::vector<std::string> splitIntoChunks(const std::string& file, std::int64_t chunk,
                                         const std::string& folder, std::string& crcHex) {
    std::filesystem::create_directories(folder);
    std::ifstream in(file, std::ios::binary);
    std::vector<char> buffer(static_cast<std::size_t>(chunk));
    std::vector<std::string> names;
    kit::CRC32 crc;
    while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0) {
        const auto n = static_cast<std::size_t>(in.gcount());
        crc.update(buffer.data(), n);
        names.push_back(folder + "/chunk-" + std::to_string(names.size()));
        std::ofstream(names.back(), std::ios::binary)
            .write(buffer.data(), static_cast<std::streamsize>(n));
    }
    crcHex = crc.hex();
    return names;
}

std::string createByHand(const bench::BenchTarget& target, const bench::CurlSession& curl,
                         std::int64_t size, const std::string& crcHex) {
    const std::string metadata =
        kit::uploadMetadata("curl.bin", "/", platform::randomUUIDString(), kit::internetDateTime(0),
                            target.drive, crcHex);
    auto args = curl.sessionArgs();
    const std::string dump = target.work + "/curl-create.headers";
    for (const std::string& a :
         {std::string("-o"), std::string("/dev/null"), std::string("-D"), dump, std::string("-X"),
          std::string("POST"), std::string("-H"), std::string("Tus-Resumable: 1.0.0"),
          std::string("-H"), "Upload-Length: " + std::to_string(size), std::string("-H"),
          "Upload-Metadata: " + metadata, std::string("-H"), std::string("Content-Length: 0"),
          target.baseURL + "/proxy/drive/api/v1/files"}) {
        args.push_back(a);
    }
    if (bench::runProgram(args).exitStatus != 0)
        throw std::runtime_error("curl creation failed");
    std::string location = bench::headerFromDump(dump, "Location");
    if (location.empty())
        throw std::runtime_error("no Location for the upload made by hand");
    if (location.rfind("http", 0) != 0)
        location = target.baseURL + location;
    return location;
}

// Where one of our runs spent its time, written by the forked child into memory both share.
struct Phases {
    double hashing = 0;
    double sending = 0;
};

// Marks the moments the progress reaches the end of the checksum pass and of the last chunk.
class PhaseClock {
public:
    PhaseClock(Phases& out, std::int64_t size) : out_(out), size_(size) {}
    void begin() { begin_ = Clock::now(); }
    void progress(std::int64_t done) {
        const auto now = Clock::now();
        if (!hashed_ && done >= size_) {
            hashed_ = now;
            out_.hashing = std::chrono::duration<double>(now - begin_).count();
        }
        if (hashed_ && done >= 2 * size_) {
            out_.sending = std::chrono::duration<double>(now - *hashed_).count();
        }
    }

private:
    using Clock = std::chrono::steady_clock;
    Phases& out_;
    std::int64_t size_;
    Clock::time_point begin_;
    std::optional<Clock::time_point> hashed_;
};

}  // namespace

int main(int argc, char** argv) try {
    bench::Launcher::instance().start();
    const bench::BenchArgs args = bench::parseBenchArgs(argc, argv);
    const auto& target = args.target;
    const std::int64_t chunk = args.chunkMiB * 1024 * 1024;
    const auto size = static_cast<std::int64_t>(std::filesystem::file_size(args.file));

    std::string crcHex;
    const auto chunks = splitIntoChunks(args.file, chunk, target.work + "/chunks", crcHex);
    const bench::CurlSession curl(target);
    // curl's side: a fresh upload made by hand each round (untimed), then its PATCHes (timed).
    const auto peerRun = [&] {
        const std::string uploadURL = createByHand(target, curl, size, crcHex);
        std::vector<std::string> patches;
        std::int64_t offset = 0;
        for (std::size_t i = 0; i < chunks.size(); ++i) {
            auto part = curl.sessionArgs();
            if (i == 0) {
                patches = part;
            } else {
                patches.push_back("--next");
                patches.insert(patches.end(), part.begin() + 1, part.end());
            }
            for (const std::string& a :
                 {std::string("-o"), std::string("/dev/null"), std::string("-X"),
                  std::string("PATCH"), std::string("-H"), std::string("Tus-Resumable: 1.0.0"),
                  std::string("-H"), "Upload-Offset: " + std::to_string(offset), std::string("-H"),
                  std::string("Content-Type: application/offset+octet-stream"), std::string("-H"),
                  std::string("Expect:"), std::string("-T"), chunks[i], uploadURL}) {
                patches.push_back(a);
            }
            offset += static_cast<std::int64_t>(std::filesystem::file_size(chunks[i]));
        }
        return bench::runProgram(patches);
    };
    auto* shared = static_cast<Phases*>(
        ::mmap(nullptr, sizeof(Phases), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    if (shared == MAP_FAILED)
        throw std::runtime_error("mmap failed");
    std::vector<std::pair<double, Phases>> phasesOfRuns;
    const auto ourRun = [&] {
        *shared = Phases{};
        const auto run = bench::runForked([&] {
            PhaseClock clock(*shared, size);
            kit::UnifiDriveClient client(target.baseURL, target.username, target.password, "local",
                                         false);
            client.login();
            // The drive lookup and the stat of the overwrite come before the pass and count as
            // hashing here; on loopback they take well under a millisecond.
            clock.begin();
            client.upload(args.file, target.drive, "/", "tarnwick.bin", true, chunk, std::nullopt,
                          [&](std::int64_t done, std::int64_t) { clock.progress(done); });
        });
        phasesOfRuns.emplace_back(run.seconds, *shared);
        return run;
    };
    const auto [ours, peer] = bench::bestOfRounds(args.rounds, ourRun, peerRun);
    std::filesystem::remove_all(target.work + "/chunks");

    const std::string label = "upload" + (args.label.empty() ? "" : " (" + args.label + ")");
    std::printf("%s: %.0f MiB in %lld MiB chunks, best of %d rounds each, taking turns\n",
                label.c_str(), static_cast<double>(size) / (1024.0 * 1024.0),
                static_cast<long long>(args.chunkMiB), args.rounds);
    bench::printComparison("upload", static_cast<double>(size), ours, peer);
    for (const auto& [seconds, phases] : phasesOfRuns) {
        if (seconds == ours.seconds) {
            const double rest = ours.seconds - phases.hashing - phases.sending;
            std::printf(
                "upload     tarnwick split: hashing %.3f s (%.0f %%), sending %.3f s "
                "(%.0f %%), rest %.3f s (%.0f %%)\n",
                phases.hashing, 100 * phases.hashing / ours.seconds, phases.sending,
                100 * phases.sending / ours.seconds, rest, 100 * rest / ours.seconds);
            std::printf(
                "upload     tarnwick sending alone against curl's PATCHes: throughput "
                "ratio %.3f\n",
                peer.seconds / phases.sending);
            break;
        }
    }
    const double throughput = peer.seconds / ours.seconds;
    const double limitMiB = 2.0 * static_cast<double>(args.chunkMiB) + 32.0;
    std::printf("upload     target: throughput ratio >= %.2f (%s), peak <= %.0f MiB (%s)\n",
                args.minRatio, throughput >= args.minRatio ? "met" : "MISSED", limitMiB,
                ours.peakKiB / 1024.0 <= limitMiB ? "met" : "MISSED");
    return 0;
} catch (const std::exception& e) {
    std::fprintf(stderr, "bench-upload: %s\n", e.what());
    return 1;
}
