// The sync log sheet over one job's log of 2 MB (the default size limit) and of 50 MB (the
// largest): the shown text made by counting the characters of the whole log before cutting its
// tail (as the sheet once did on the GUI thread) beside the count from the tail only, and the
// longest time the GUI thread goes without turning its event loop while a sheet loads the log.
#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <fstream>

#include "app/sync/ProfileStore.h"
#include "app/sync/engine/SyncLog.h"
#include "app/window/sync/SyncLogView.h"
#include "platform/Defaults.h"
#include "platform/Files.h"
#include "platform/Text.h"

using namespace tarnwick;
using namespace tarnwick::app;
using Clock = std::chrono::steady_clock;

namespace {

double msSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Lines as a run writes them, some with names outside ASCII, up to `bytes`.
std::string makeLog(std::size_t bytes) {
    std::string log;
    log.reserve(bytes + 200);
    for (std::size_t i = 0; log.size() < bytes; ++i) {
        log += "2024-01-15 11:00:00  ";
        log += i % 50 == 0 ? "FAILED " : "uploaded ";
        log += i % 3 == 0 ? "Fotos/Sommer \xc3\xa9t\xc3\xa9/IMG_" : "Documents/report-";
        log += std::to_string(i);
        log += i % 7 == 0 ? ".jpg \xf0\x9f\x87\xa9\xf0\x9f\x87\xaa\n" : ".pdf (2.1 MB)\n";
    }
    return log;
}

// The former cut: the whole log counted, then counted again up to where its tail starts.
std::string wholeCountTail(const std::string& body, std::size_t n) {
    const std::size_t count = platform::graphemeCount(body);
    if (count <= n) {
        return body;
    }
    return body.substr(platform::graphemePrefix(body, count - n).size());
}

template <class F>
double bestOf(int runs, F f) {
    double best = 1e300;
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        f();
        best = std::min(best, msSince(start));
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    const auto folder = std::filesystem::temp_directory_path() /
                        ("tarnwick-bench-synclog-" + platform::randomUUIDString());
    std::filesystem::create_directories(folder);
    platform::Defaults defaults(folder / "defaults.json");
    SyncLog log(SyncLog::Options{folder / "jobs", &defaults});
    ProfileStore::Options o;
    o.defaults = &defaults;
    o.log = &log;
    o.runJob = [](const PushProfile&, const PushRun&) { return std::string(); };
    ProfileStore store(o);
    PushProfile job = PushProfile::make();
    job.name = "Photos";
    store.add(job);

    std::printf("%-8s %26s %22s %26s\n", "log", "whole-log count (ms)", "tail count (ms)",
                "GUI stall in sheet (ms)");
    for (const std::size_t megabytes : {2, 50}) {
        const std::string text = makeLog(megabytes * 1'000'000);
        const std::size_t n = window::SyncLogView::shownCharacters;
        const double whole = bestOf(3, [&] { (void)wholeCountTail(text, n); });
        const double tail = bestOf(3, [&] { (void)platform::graphemeSuffix(text, n); });
        if (wholeCountTail(text, n) != platform::graphemeSuffix(text, n)) {
            std::fprintf(stderr, "the two cuts differ\n");
            return 1;
        }

        // The log on disk, and a sheet loading it while a timer measures the event loop's gaps.
        std::filesystem::create_directories(log.fileOf(job.id).parent_path());
        std::ofstream(log.fileOf(job.id), std::ios::binary) << text;
        double longest = 0;
        for (int run = 0; run < 3; ++run) {
            auto last = Clock::now();
            double gap = 0;
            QTimer tick;
            tick.setInterval(1);
            QObject::connect(&tick, &QTimer::timeout, [&] {
                gap = std::max(gap, msSince(last));
                last = Clock::now();
            });
            tick.start();
            // The sheet reads its log as it opens.
            window::SyncLogView sheet(
                {.store = &store, .log = &log, .selection = window::LogSelection::ofJob(job.id)});
            int loaded = 0;
            QObject::connect(&sheet, &window::SyncLogView::loaded, [&] { ++loaded; });
            sheet.show();
            while (loaded < 1) {
                QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
                gap = std::max(gap, msSince(last));
                last = Clock::now();
            }
            longest = std::max(longest, gap);
        }
        std::printf("%-8s %26.1f %22.1f %26.1f\n", (std::to_string(megabytes) + " MB").c_str(),
                    whole, tail, longest);
    }
    std::filesystem::remove_all(folder);
    return 0;
}
