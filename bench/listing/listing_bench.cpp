// The device pane with a folder of 10,000 and of 100,000 entries: the time from the listing's
// arrival in the browsing model to its rows sorted and drawn, beside a bare std::stable_sort of
// the same keys (folder flag, listing key of the name) made beforehand, and the peak memory.
#include <sys/resource.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <numeric>
#include <random>

#include "app/guithread/ListingOrder.h"
#include "app/leftpane/LocalStore.h"
#include "app/transfers/DriveStore.h"
#include "app/window/FileListView.h"
#include "app/window/Palette.h"
#include "app/window/RemotePane.h"

using namespace tarnwick;
using namespace tarnwick::app;

namespace {

std::vector<kit::DriveNode> makeFolder(std::size_t count);

// One share whose root holds the folder, made afresh for each listing as a device's answer is
// decoded afresh, so that the device's copy does not count as the application's memory.
class BenchDevice : public DriveService {
public:
    std::size_t count = 0;
    std::vector<kit::Drive> listDrives() override { return {share()}; }
    std::vector<kit::DriveNode> list(const std::string&, const std::string&) override {
        return makeFolder(count);
    }
    void mkdir(const std::string&, const std::string&) override {}
    void move(const std::string&, const std::string&, const std::string&) override {}
    void remove(const std::string&, const std::string&) override {}
    std::vector<kit::DriveNode> trashList(const std::string&) override { return {}; }
    void restore(const std::string&, const std::string&) override {}
    void deletePermanent(const std::string&, const std::string&) override {}
    void emptyTrash(const std::string&) override {}
    kit::UploadResult upload(const std::filesystem::path&, const std::string&, const std::string&,
                             std::int64_t, const ProgressReport&, std::stop_token) override {
        return {};
    }
    void download(const std::string&, const std::string&, const std::filesystem::path&,
                  const ProgressReport&, std::stop_token) override {}
    static kit::Drive share() {
        kit::Drive d;
        d.id = "d1";
        d.name = "Media";
        return d;
    }
};

class BenchDevices : public SavedDevices {
public:
    std::shared_ptr<BenchDevice> device = std::make_shared<BenchDevice>();
    std::vector<kit::ServerConnection> servers() override { return {record()}; }
    std::optional<kit::ServerConnection> server(const std::string&) override { return record(); }
    std::shared_ptr<DriveService> makeClient(const std::string&) override { return device; }
    void setMountEnabled(const std::string&, bool) override {}
    static kit::ServerConnection record() {
        return {"S1", "Bench", "https://127.0.0.1:1", "u", false};
    }
};

// A folder as a camera and an office leave it: a few folders, photos, documents, some names
// with accents and mixed case, in the device's order (folders first, then by name).
std::vector<kit::DriveNode> makeFolder(std::size_t count) {
    std::mt19937 random(42);
    const char* stems[] = {"IMG_", "Report ", "Scan-", "Übersicht ", "clip_", "Notes "};
    const char* exts[] = {"JPG", "pdf", "png", "mov", "txt", "docx"};
    std::vector<kit::DriveNode> nodes;
    nodes.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        kit::DriveNode n;
        n.isDir = random() % 20 == 0;
        const int kind = static_cast<int>(random() % 6);
        n.name = std::string(stems[kind]) + std::to_string(random() % 1'000'000);
        if (!n.isDir) {
            n.name += std::string(".") + exts[kind];
            n.fileExtension = exts[kind];
            n.size = static_cast<std::int64_t>(random() % 50'000'000);
        }
        char time[32];
        std::snprintf(time, sizeof time, "2024-%02u-%02uT%02u:%02u:%02u.%03uZ",
                      1 + static_cast<unsigned>(random() % 12),
                      1 + static_cast<unsigned>(random() % 28),
                      static_cast<unsigned>(random() % 24), static_cast<unsigned>(random() % 60),
                      static_cast<unsigned>(random() % 60), static_cast<unsigned>(random() % 1000));
        n.modifyTime = time;
        nodes.push_back(std::move(n));
    }
    sortByKey(nodes, [](const kit::DriveNode& n) {
        return folderFirstKey(n.isDir, QString::fromStdString(n.name));
    });
    return nodes;
}

double bareSortMs(const std::vector<kit::DriveNode>& nodes) {
    std::vector<std::string> keys;
    keys.reserve(nodes.size());
    for (const auto& n : nodes) {
        keys.push_back(listingKeyBytes(n.name));
    }
    // The device's order reversed, so the sort has work to do.
    std::vector<std::uint32_t> order(nodes.size());
    std::iota(order.rbegin(), order.rend(), std::uint32_t{0});
    const auto start = std::chrono::steady_clock::now();
    std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
        if (nodes[a].isDir != nodes[b].isDir) {
            return nodes[a].isDir;
        }
        return keys[a] < keys[b];
    });
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

double peakMiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// From the listing's arrival (the model publishing its nodes) to the pane's rows sorted and
// drawn, best of `rounds`.
double paneMs(BenchDevices& devices, std::size_t count, int rounds) {
    devices.device->count = count;
    DriveStore store(std::shared_ptr<SavedDevices>(&devices, [](SavedDevices*) {}),
                     std::make_shared<UnavailableFinderDomains>());
    LocalStore local;
    QElapsedTimer arrival;
    // Connected before the pane, so it runs first when the nodes arrive.
    QObject::connect(&store, &DriveStore::nodesChanged, [&] { arrival.start(); });
    window::RemotePane pane(store, local);
    pane.resize(900, 700);
    pane.show();
    bool done = false;
    store.selectServer("S1", [&] { done = true; });
    while (!done) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    double best = 1e18;
    for (int round = 0; round < rounds; ++round) {
        done = false;
        double elapsed = 0;
        const auto shown = [&] {
            // Let the view lay out, then draw it.
            QCoreApplication::processEvents();
            pane.listing()->viewport()->repaint();
            elapsed = static_cast<double>(arrival.nsecsElapsed()) / 1e6;
            done = true;
        };
        if (round == 0) {
            store.openDrive(BenchDevice::share());
            QObject::connect(&store, &DriveStore::isLoadingChanged, &pane, [&] {
                if (!store.isLoading() && !done && arrival.isValid()) {
                    shown();
                }
            });
        } else {
            store.reload();
        }
        while (!done) {
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        }
        if (pane.listing()->items().rowCount() != static_cast<int>(count)) {
            std::fprintf(stderr, "the pane shows %d rows, not %zu\n",
                         pane.listing()->items().rowCount(), count);
            std::exit(1);
        }
        best = std::min(best, elapsed);
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    window::applyDarkLook(app);
    BenchDevices devices;
    std::printf("%-10s %14s %14s %8s %12s\n", "entries", "pane ms", "bare sort ms", "ratio",
                "peak MiB");
    for (const std::size_t count : {std::size_t{10'000}, std::size_t{100'000}}) {
        const double pane = paneMs(devices, count, 3);
        const std::vector<kit::DriveNode> folder = makeFolder(count);
        double bare = 1e18;
        for (int i = 0; i < 3; ++i) {
            bare = std::min(bare, bareSortMs(folder));
        }
        std::printf("%-10zu %14.2f %14.2f %7.2fx %12.1f\n", count, pane, bare, pane / bare,
                    peakMiB());
    }
    std::printf("targets: ratio within 3x; 100000 entries under 150 MiB\n");
    std::printf(
        "(one listed entry is %zu bytes in the browsing model before its texts; a reload\n"
        " holds the old and the new listing at once)\n",
        sizeof(kit::DriveNode));
    return 0;
}
