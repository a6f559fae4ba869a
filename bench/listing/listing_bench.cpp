// The device pane with a folder of 10,000 and of 100,000 entries: the time from the listing's
// arrival (the device's answer decoded) to its rows sorted and drawn, beside a bare
// std::stable_sort of the same keys (folder flag, listing key of the name) made beforehand, and the
// peak memory.
#include <sys/resource.h>

#include <QApplication>
#include <QEvent>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <numeric>
#include <random>

#include "app/guithread/ListingOrder.h"
#include "app/leftpane/LocalStore.h"
#include "app/transfers/DriveStore.h"
#include "app/window/chrome/Palette.h"
#include "app/window/main/FileListView.h"
#include "app/window/main/RemotePane.h"

using namespace tarnwick;
using namespace tarnwick::app;

namespace {

std::vector<kit::DriveNode> makeFolder(std::size_t count);

std::int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// One share whose root holds the folder, made afresh for each listing as a device's answer is
// decoded afresh. The moment each answer is complete is the listing's arrival.
class BenchDevice : public DriveService {
public:
    std::size_t count = 0;
    std::atomic<std::int64_t> answeredNs{0};
    std::vector<kit::Drive> listDrives() override { return {share()}; }
    std::vector<kit::DriveNode> list(const std::string&, const std::string&) override {
        std::vector<kit::DriveNode> nodes = makeFolder(count);
        answeredNs = nowNs();
        return nodes;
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

// Entry `i` of a folder as a camera and an office leave it: a few folders, photos, documents,
// some names with accents and mixed case.
kit::DriveNode makeNode(std::size_t i) {
    std::mt19937 random(static_cast<std::mt19937::result_type>(i));
    const char* stems[] = {"IMG_", "Report ", "Scan-", "\u00DCbersicht ", "clip_", "Notes "};
    const char* exts[] = {"JPG", "pdf", "png", "mov", "txt", "docx"};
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
                  1 + static_cast<unsigned>(random() % 28), static_cast<unsigned>(random() % 24),
                  static_cast<unsigned>(random() % 60), static_cast<unsigned>(random() % 60),
                  static_cast<unsigned>(random() % 1000));
    n.modifyTime = time;
    return n;
}

// The folder in the device's order (folders first, then by name). The device sorts on its own
// side: its order is worked out once per size and each answer is then made in that order, so
// that the device's sorting does not count as the application's time or memory.
std::vector<kit::DriveNode> makeFolder(std::size_t count) {
    static std::map<std::size_t, std::vector<std::uint32_t>> orders;
    auto& order = orders[count];
    if (order.size() != count) {
        std::vector<std::pair<bool, std::string>> keys;
        keys.reserve(count);
        for (std::size_t i = 0; i < count; ++i) {
            const kit::DriveNode n = makeNode(i);
            keys.emplace_back(!n.isDir, listingKeyBytes(n.name));
        }
        order.resize(count);
        std::iota(order.begin(), order.end(), std::uint32_t{0});
        std::stable_sort(order.begin(), order.end(),
                         [&](std::uint32_t a, std::uint32_t b) { return keys[a] < keys[b]; });
    }
    std::vector<kit::DriveNode> nodes;
    nodes.reserve(count);
    for (const std::uint32_t i : order) {
        nodes.push_back(makeNode(i));
    }
    return nodes;
}

// The peer: the same keys, the folder flag and the listing key of the name, made beforehand and
// held on their own, their positions sorted with std::stable_sort from the device's order
// reversed, so that the sort has work to do.
double bareSortMs(const std::vector<kit::DriveNode>& nodes) {
    struct Key {
        bool isDir;
        std::string name;
    };
    std::vector<Key> keys;
    keys.reserve(nodes.size());
    for (const kit::DriveNode& n : nodes) {
        keys.push_back({n.isDir, listingKeyBytes(n.name)});
    }
    std::vector<std::uint32_t> order(nodes.size());
    std::iota(order.rbegin(), order.rend(), std::uint32_t{0});
    const auto start = std::chrono::steady_clock::now();
    std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
        if (keys[a].isDir != keys[b].isDir) {
            return keys[a].isDir;
        }
        return keys[a].name < keys[b].name;
    });
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

double peakMiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// Counts the paints of the listing's viewport.
class PaintCounter : public QObject {
public:
    int paints = 0;
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint) {
            ++paints;
        }
        return false;
    }
};

// From the listing's arrival to the end of the event-loop turn that drew the pane's new rows,
// best of `rounds` reloads. The folder is opened once beforehand, so that the pane's first
// showing (its fonts, symbols and layout made for the first time) is not counted.
double paneMs(BenchDevices& devices, std::size_t count, int rounds) {
    BenchDevice& device = *devices.device;
    device.count = count;
    DriveStore store(std::shared_ptr<SavedDevices>(&devices, [](SavedDevices*) {}),
                     std::make_shared<UnavailableFinderDomains>());
    LocalStore local;
    window::RemotePane pane(store, local);
    pane.resize(900, 700);
    pane.show();
    PaintCounter counter;
    pane.listing()->viewport()->installEventFilter(&counter);
    int paintsBefore = 0;
    bool listed = false;
    // Connected after the pane, so it runs once the pane has taken the new rows.
    QObject::connect(&store, &DriveStore::nodesChanged, [&] {
        listed = true;
        paintsBefore = counter.paints;
    });
    bool done = false;
    store.selectServer("S1", [&] { done = true; });
    while (!done) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    double best = 1e18;
    for (int round = 0; round <= rounds; ++round) {
        listed = false;
        if (round == 0) {
            store.openDrive(BenchDevice::share());
        } else {
            store.reload();
        }
        while (!listed || store.isLoading() || counter.paints == paintsBefore) {
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        }
        const double elapsed = static_cast<double>(nowNs() - device.answeredNs) / 1e6;
        if (pane.listing()->items().rowCount() != static_cast<int>(count)) {
            std::fprintf(stderr, "the pane shows %d rows, not %zu\n",
                         pane.listing()->items().rowCount(), count);
            std::exit(1);
        }
        if (round > 0) {
            best = std::min(best, elapsed);
        }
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
        const double pane = paneMs(devices, count, 5);
        const double peak = peakMiB();
        const std::vector<kit::DriveNode> folder = makeFolder(count);
        double bare = 1e18;
        for (int i = 0; i < 5; ++i) {
            bare = std::min(bare, bareSortMs(folder));
        }
        std::printf("%-10zu %14.2f %14.2f %7.2fx %12.1f\n", count, pane, bare, pane / bare, peak);
    }
    std::printf("targets: ratio within 3x; 100000 entries under 150 MiB\n");
    std::printf(
        "(one listed entry is %zu bytes in the browsing model before its texts; while a reload\n"
        " is answered, the shown listing and the arriving one are both held)\n",
        sizeof(kit::DriveNode));
    return 0;
}
