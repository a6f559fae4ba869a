// One push of a local tree to the device through the sync engine, or one upload of a single file
// through the kit, timed as a whole; bench/run-sync reads the device's request log around it.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "app/sync/engine/PushEngine.h"
#include "app/sync/engine/SyncLog.h"
#include "platform/Defaults.h"

using namespace tarnwick;

namespace {

struct Args {
    std::string url, user, drive, tree, single, work, label = "run";
};

Args parse(int argc, char** argv) {
    Args a;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view key = argv[i];
        const std::string value = argv[i + 1];
        if (key == "--url") {
            a.url = value;
        } else if (key == "--user") {
            a.user = value;
        } else if (key == "--drive") {
            a.drive = value;
        } else if (key == "--tree") {
            a.tree = value;
        } else if (key == "--single") {
            a.single = value;
        } else if (key == "--work") {
            a.work = value;
        } else if (key == "--label") {
            a.label = value;
        }
    }
    return a;
}

}  // namespace

int main(int argc, char** argv) {
    const Args a = parse(argc, argv);
    const char* password = std::getenv("TARNWICK_BENCH_PASSWORD");
    if (a.url.empty() || a.work.empty() || !password || (a.tree.empty() == a.single.empty())) {
        std::fprintf(stderr,
                     "usage: bench_sync --url URL --user NAME --drive NAME --work DIR "
                     "(--tree DIR | --single FILE) [--label TEXT]; password in "
                     "TARNWICK_BENCH_PASSWORD\n");
        return 2;
    }
    auto client = [&] {
        return std::make_shared<kit::UnifiDriveClient>(a.url + "/", a.user, password, "local",
                                                       false);
    };
    const auto started = std::chrono::steady_clock::now();
    std::string result;
    if (!a.single.empty()) {
        auto c = client();
        c->upload(a.single, a.drive, "/", std::filesystem::path(a.single).filename().string(), true,
                  app::PushEngine::uploadChunkSize, std::nullopt, {});
        result = "uploaded";
    } else {
        platform::Defaults defaults(a.work + "/defaults.json");
        app::SyncLog log(app::SyncLog::Options{a.work + "/jobs", &defaults});
        app::PushEngine::Options o;
        o.makeClient = [&](const std::string&) { return client(); };
        o.log = &log;
        auto job = app::PushProfile::make();
        job.name = "bench";
        job.driveName = a.drive;
        job.remoteDir = "/";
        job.sourcePaths = {a.tree};
        result = app::PushEngine(o).push(job, {});
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("%s\t%.3f\t%s\n", a.label.c_str(), seconds, result.c_str());
    return 0;
}
