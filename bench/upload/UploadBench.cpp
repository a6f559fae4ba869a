// A whole upload of one large file: Tarnwick's `upload(...)` (checksum pass, creation, chunked
// PATCHes, verification) against curl sending the same chunks as PATCHes to an upload created by
// hand, one after the other against the same device, each measured as its own process.
#include <cstdio>
#include <filesystem>
#include <fstream>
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

}  // namespace

int main(int argc, char** argv) try {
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
    const auto ourRun = [&] {
        return bench::runForked([&] {
            kit::UnifiDriveClient client(target.baseURL, target.username, target.password, "local",
                                         false);
            client.login();
            client.upload(args.file, target.drive, "/", "tarnwick.bin", true, chunk, std::nullopt,
                          {});
        });
    };
    const auto [ours, peer] = bench::bestOfRounds(args.rounds, ourRun, peerRun);
    std::filesystem::remove_all(target.work + "/chunks");

    bench::printComparison("upload", static_cast<double>(size), ours, peer);
    const double ratio = ours.seconds / peer.seconds;
    const double limitMiB = 2.0 * static_cast<double>(args.chunkMiB) + 32.0;
    std::printf("upload     target: time ratio <= 1.25 (%s), peak <= %.0f MiB (%s)\n",
                ratio <= 1.25 ? "met" : "MISSED", limitMiB,
                ours.peakKiB / 1024.0 <= limitMiB ? "met" : "MISSED");
    return 0;
} catch (const std::exception& e) {
    std::fprintf(stderr, "bench-upload: %s\n", e.what());
    return 1;
}
