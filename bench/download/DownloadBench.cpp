// A whole download of one large file from the device: Tarnwick's `download(...)` against curl's
// GET of the same URL, each measured as its own process. Run after bench_upload, which leaves the
// file on the device as "/tarnwick.bin".
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "bench/common/BenchArgs.h"
#include "bench/common/ChildRun.h"
#include "bench/common/CurlSession.h"
#include "kit/DriveEnvelopes.h"
#include "kit/PathEncoding.h"
#include "kit/UnifiDriveClient.h"

using namespace tarnwick;

namespace {

std::string driveID(const bench::BenchTarget& target, const bench::CurlSession& curl) {
    const std::string out = target.work + "/curl-drives.json";
    auto args = curl.sessionArgs();
    args.insert(args.end(), {"-o", out, target.baseURL + "/proxy/drive/api/v1/drives"});
    if (bench::runProgram(args).exitStatus != 0)
        throw std::runtime_error("drive list failed");
    std::stringstream text;
    text << std::ifstream(out).rdbuf();
    for (const auto& drive :
         kit::json::decode<kit::DrivesEnvelope>(kit::json::parse(text.str())).drives) {
        if (drive.name == target.drive)
            return drive.id;
    }
    throw std::runtime_error("no drive " + target.drive);
}

bool sameBytes(const std::string& a, const std::string& b) {
    std::ifstream x(a, std::ios::binary);
    std::ifstream y(b, std::ios::binary);
    std::vector<char> bx(1 << 20), by(1 << 20);
    while (true) {
        x.read(bx.data(), static_cast<std::streamsize>(bx.size()));
        y.read(by.data(), static_cast<std::streamsize>(by.size()));
        if (x.gcount() != y.gcount())
            return false;
        if (x.gcount() == 0)
            return true;
        if (!std::equal(bx.begin(), bx.begin() + x.gcount(), by.begin()))
            return false;
    }
}

}  // namespace

int main(int argc, char** argv) try {
    const bench::BenchArgs args = bench::parseBenchArgs(argc, argv);
    const auto& target = args.target;
    const auto size = static_cast<std::int64_t>(std::filesystem::file_size(args.file));
    const bench::CurlSession curl(target);
    const std::string id = driveID(target, curl);
    const std::string remote = "/tarnwick.bin";
    const std::string url = target.baseURL + "/proxy/drive/api/v2/drives/" + id + "/files/" +
                            kit::percentEncodePathTwice(remote) + "/content";

    const std::string peerFile = target.work + "/download-curl.bin";
    const std::string ourFile = target.work + "/download-tarnwick.bin";
    const auto peerRun = [&] {
        std::filesystem::remove(peerFile);
        auto get = curl.sessionArgs();
        get.insert(get.end(), {"-o", peerFile, url});
        return bench::runProgram(get);
    };
    const auto ourRun = [&] {
        std::filesystem::remove(ourFile);
        return bench::runForked([&] {
            kit::UnifiDriveClient client(target.baseURL, target.username, target.password, "local",
                                         false);
            client.login();
            client.download(id, remote, ourFile, {});
        });
    };
    const auto [ours, peer] = bench::bestOfRounds(args.rounds, ourRun, peerRun);
    if (!sameBytes(ourFile, args.file) || !sameBytes(peerFile, args.file)) {
        throw std::runtime_error("a downloaded copy differs from the source");
    }

    bench::printComparison("download", static_cast<double>(size), ours, peer);
    const double ratio = peer.seconds / ours.seconds;
    std::printf("download   target: throughput ratio >= 0.9 (%s), peak < 32 MiB (%s)\n",
                ratio >= 0.9 ? "met" : "MISSED", ours.peakKiB / 1024.0 < 32.0 ? "met" : "MISSED");
    std::filesystem::remove(ourFile);
    std::filesystem::remove(peerFile);
    return 0;
} catch (const std::exception& e) {
    std::fprintf(stderr, "bench-download: %s\n", e.what());
    return 1;
}
