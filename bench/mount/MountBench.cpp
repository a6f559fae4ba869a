// brastel's mount of one device side by side with its peers, each measured as its own process:
// a cached read of a large file against the same file on local disk, the first read of it against
// the kit's download, a warm `ls -lR` of a large tree against the same tree on local disk, and
// the daemon's peak memory; then writes: `rsync -a` and `tar x` of a tree of small files into the
// mount against local disk (the program's exit) and against the push engine's push of the same
// tree (until the last file is on the device), in rounds, and a no-change `rsync -a` rerun
// against local disk. bench/run-mount puts the files on the emulator and on local disk.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/ChildRun.h"
#include "kit/ConnectionStore.h"
#include "kit/UnifiDriveClient.h"
#include "platform/fileprovider/DBusFileProvider.h"

using namespace tarnwick;

namespace {

struct Args {
    std::string url, user, password, drive, brastel, work, localFile, localTree;
    // The writes: the tree written, its tar, the drive's folder on the emulator's disk, bench_sync.
    std::string writeTree, writeTar, deviceDrive, pushBench;
    std::string remoteFile = "/big.bin";
    std::string remoteTree = "tree";
};

Args parse(int argc, char** argv) {
    Args a;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        const std::string value = argv[i + 1];
        if (key == "--url")
            a.url = value;
        else if (key == "--user")
            a.user = value;
        else if (key == "--drive")
            a.drive = value;
        else if (key == "--brastel")
            a.brastel = value;
        else if (key == "--work")
            a.work = value;
        else if (key == "--local-file")
            a.localFile = value;
        else if (key == "--local-tree")
            a.localTree = value;
        else if (key == "--write-tree")
            a.writeTree = value;
        else if (key == "--write-tar")
            a.writeTar = value;
        else if (key == "--device-drive")
            a.deviceDrive = value;
        else if (key == "--push-bench")
            a.pushBench = value;
        else
            throw std::invalid_argument("unknown option " + key);
    }
    if (const char* p = std::getenv("TARNWICK_BENCH_PASSWORD"))
        a.password = p;
    if (a.url.empty() || a.user.empty() || a.password.empty() || a.drive.empty() ||
        a.brastel.empty() || a.work.empty() || a.localFile.empty() || a.localTree.empty() ||
        a.writeTree.empty() || a.writeTar.empty() || a.deviceDrive.empty() || a.pushBench.empty())
        throw std::invalid_argument(
            "usage: bench_mount --url URL --user NAME --drive NAME --brastel PATH --work DIR "
            "--local-file PATH --local-tree DIR --write-tree DIR --write-tar FILE "
            "--device-drive DIR --push-bench PATH (password in TARNWICK_BENCH_PASSWORD)");
    return a;
}

// brastel under a HOME of the benchmark's own, waited for until it is ready.
class Daemon {
public:
    Daemon(const std::string& program, const std::filesystem::path& home) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e)
            if (!std::string(*e).starts_with("HOME="))
                env.emplace_back(*e);
        env.push_back("HOME=" + home.string());
        std::vector<char*> envp;
        for (auto& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        // A cache larger than the file, so the second read is served from it.
        std::vector<std::string> args = {program, "--cache-limit", std::to_string(8LL << 30)};
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0)
            throw std::runtime_error("cannot start brastel");
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        std::string said;
        char c = 0;
        while (!said.ends_with("ready\n") && ::read(fds[0], &c, 1) == 1)
            said.push_back(c);
        ::close(fds[0]);
        if (!said.ends_with("ready\n"))
            throw std::runtime_error("brastel did not start: " + said);
    }
    ~Daemon() {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    // The peak resident memory so far (VmHWM), in KiB.
    long peakKiB() const {
        std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.starts_with("VmHWM:"))
                return std::stol(line.substr(6));
        return 0;
    }

private:
    pid_t pid_ = 0;
};

bench::ChildRun readAll(const std::filesystem::path& file) {
    return bench::runProgram({"dd", "if=" + file.string(), "of=/dev/null", "bs=1M", "status=none"});
}

bench::ChildRun listTree(const std::filesystem::path& folder) {
    return bench::runProgram({"sh", "-c", "ls -lR \"$1\" >/dev/null", "sh", folder.string()});
}

bench::ChildRun rsyncInto(const std::filesystem::path& tree, const std::filesystem::path& into,
                          const std::filesystem::path& stats) {
    return bench::runProgram({"sh", "-c", "rsync -a --stats \"$1/\" \"$2/\" >\"$3\"", "sh",
                              tree.string(), into.string(), stats.string()});
}

bench::ChildRun untarInto(const std::filesystem::path& tar, const std::filesystem::path& into) {
    return bench::runProgram({"sh", "-c", "mkdir \"$2\" && tar -xf \"$1\" -C \"$2\"", "sh",
                              tar.string(), into.string()});
}

// The files transferred, as `rsync --stats` wrote them.
long rsyncTransferred(const std::filesystem::path& stats) {
    std::ifstream in(stats);
    const std::string key = "Number of regular files transferred: ";
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(key))
            return std::stol(line.substr(key.size()));
    throw std::runtime_error("rsync wrote no statistics in " + stats.string());
}

// Each regular file below a folder by its relative path, with its size.
std::map<std::string, std::uintmax_t> filesBelow(const std::filesystem::path& folder) {
    std::map<std::string, std::uintmax_t> files;
    std::error_code ec;
    for (std::filesystem::recursive_directory_iterator it(folder, ec), end; !ec && it != end;
         it.increment(ec)) {
        std::error_code sizeError;
        if (it->is_regular_file(sizeError)) {
            const auto size = it->file_size(sizeError);
            if (!sizeError)
                files[std::filesystem::relative(it->path(), folder).string()] = size;
        }
    }
    return files;
}

// Seconds from `start` until the device's folder holds the same files as `tree` at the same
// sizes (polled on the emulator's disk), then their bytes compared.
double secondsUntilOnDevice(const std::filesystem::path& tree, const std::filesystem::path& device,
                            std::chrono::steady_clock::time_point start) {
    const auto wanted = filesBelow(tree);
    while (filesBelow(device) != wanted) {
        if (std::chrono::steady_clock::now() - start > std::chrono::minutes(15))
            throw std::runtime_error(device.string() + " never held the whole tree");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (bench::runProgram({"diff", "-r", "-q", tree.string(), device.string()}).exitStatus != 0)
        throw std::runtime_error(device.string() + " holds other bytes than " + tree.string());
    return seconds;
}

void report(const char* what, const char* ours, const bench::ChildRun& o, const char* peer,
            const bench::ChildRun& p) {
    std::printf("%-14s %-12s %8.3f s\n", what, ours, o.seconds);
    std::printf("%-14s %-12s %8.3f s\n", what, peer, p.seconds);
}

}  // namespace

int main(int argc, char** argv) try {
    const Args a = parse(argc, argv);
    const auto size = static_cast<double>(std::filesystem::file_size(a.localFile));
    const double mib = size / (1024.0 * 1024.0);
    const std::filesystem::path home = std::filesystem::path(a.work) / "home";
    std::filesystem::create_directories(home);

    auto& store = kit::ConnectionStore::shared();
    const auto device =
        store.upsertServer(std::nullopt, "Bench NAS", a.url, a.user, a.password, false);
    int status = 0;
    {
        Daemon daemon(a.brastel, home);
        fileprovider::DBusFileProviderManager manager;
        manager.addDomain({device.id, device.name});
        const auto drive = home / "Tarnwick" / device.name / a.drive;
        const auto mounted = drive / std::filesystem::path(a.remoteFile).filename();

        // The first read fetches the file; the kit's download of it runs alone beside it. Each
        // starts with what the disk still has to write flushed, so that neither pays for the
        // files written before it.
        ::sync();
        const auto first = readAll(mounted);
        kit::UnifiDriveClient probe(a.url, a.user, a.password, "local", false);
        std::string driveID;
        for (const auto& d : probe.listDrives())
            if (d.name == a.drive)
                driveID = d.id;
        const auto downloaded = std::filesystem::path(a.work) / "kit-download.bin";
        ::sync();
        const auto kit = bench::runForked([&] {
            kit::UnifiDriveClient client(a.url, a.user, a.password, "local", false);
            client.login();
            client.download(driveID, a.remoteFile, downloaded, {});
        });
        std::filesystem::remove(downloaded);
        if (first.exitStatus != 0 || kit.exitStatus != 0)
            throw std::runtime_error("a first read failed");
        report("first read", "mount", first, "kit download", kit);
        const double firstRatio = kit.seconds / first.seconds;

        const auto [cached, local] = bench::bestOfRounds(
            3, [&] { return readAll(mounted); }, [&] { return readAll(a.localFile); });
        report("cached read", "mount", cached, "local disk", local);
        const double cachedRatio = local.seconds / cached.seconds;

        if (listTree(drive / a.remoteTree).exitStatus != 0)  // warms the table
            throw std::runtime_error("the mount's listing failed");
        const auto [listed, listedLocal] = bench::bestOfRounds(
            3, [&] { return listTree(drive / a.remoteTree); },
            [&] { return listTree(a.localTree); });
        report("warm ls -lR", "mount", listed, "local disk", listedLocal);
        const double listRatio = listed.seconds / listedLocal.seconds;

        const double peakMiB = daemon.peakKiB() / 1024.0;
        std::printf(
            "first read     %.1f MiB/s against the kit's %.1f MiB/s: ratio %.3f "
            "(target >= 0.8, %s)\n",
            mib / first.seconds, mib / kit.seconds, firstRatio,
            firstRatio >= 0.8 ? "met" : "MISSED");
        std::printf(
            "cached read    %.1f MiB/s against local disk's %.1f MiB/s: ratio %.3f "
            "(target >= 0.8, %s)\n",
            mib / cached.seconds, mib / local.seconds, cachedRatio,
            cachedRatio >= 0.8 ? "met" : "MISSED");
        std::printf(
            "warm ls -lR    %.3f s against local disk's %.3f s: %.2fx (target within "
            "3x, %s)\n",
            listed.seconds, listedLocal.seconds, listRatio, listRatio <= 3.0 ? "met" : "MISSED");
        std::printf(
            "brastel peak   %.1f MiB resident; its content cache is on disk (target "
            "< 64 MiB, %s)\n",
            peakMiB, peakMiB < 64.0 ? "met" : "MISSED");

        // The writes, each into a folder of its own. The mount's side is timed to the program's
        // exit and on until the device holds every file; the push engine's until its push ends.
        const std::filesystem::path work = a.work;
        const auto files = filesBelow(a.writeTree).size();
        std::printf("writes: %zu files of a tree, into the mount, local disk and by the push\n",
                    files);
        ::sync();
        const auto pushed = bench::runProgram(
            {"sh", "-c",
             "\"$1\" --url \"$2\" --user \"$3\" --drive \"$4\" --work \"$5\" --tree "
             "\"$6\" >/dev/null",
             "sh", a.pushBench, a.url, a.user, a.drive, (work / "push").string(), a.writeTree});
        const auto pushTree =
            std::filesystem::path(a.deviceDrive) / std::filesystem::path(a.writeTree).filename();
        if (pushed.exitStatus != 0)
            throw std::runtime_error("the push failed");
        secondsUntilOnDevice(a.writeTree, pushTree, std::chrono::steady_clock::now());
        std::printf("%-14s %-12s %8.3f s\n", "push", "push engine", pushed.seconds);

        struct Written {
            double exit = 0, onDevice = 0, local = 0;
        };
        // Each write runs in rounds, local disk and then the mount in each, every round into
        // folders of its own. The verdicts take the round of the median ratio of the two: local
        // disk's run of the tree takes some 50 ms, and one run of it moves with the machine by a
        // fifth. TARNWICK_BENCH_ROUNDS sets the rounds (3 unless set).
        const char* roundsSet = std::getenv("TARNWICK_BENCH_ROUNDS");
        const int rounds = std::max(1, roundsSet ? std::atoi(roundsSet) : 3);
        auto written =
            [&](const char* what, const std::string& name,
                const std::function<bench::ChildRun(const std::filesystem::path&)>& run) {
                std::vector<Written> taken;
                for (int round = 1; round <= rounds; ++round) {
                    // The first round's folder is the one a rerun goes over.
                    const auto folder = round == 1 ? name : name + "-" + std::to_string(round);
                    Written w;
                    ::sync();
                    const auto local = run(work / "local" / folder);
                    ::sync();
                    const auto start = std::chrono::steady_clock::now();
                    const auto mount = run(drive / folder);
                    if (local.exitStatus != 0 || mount.exitStatus != 0)
                        throw std::runtime_error(std::string(what) + " failed");
                    w.exit = mount.seconds;
                    w.onDevice = secondsUntilOnDevice(
                        a.writeTree, std::filesystem::path(a.deviceDrive) / folder, start);
                    w.local = local.seconds;
                    std::printf(
                        "%-14s round %d: mount exit %.3f s, on device %.3f s, local "
                        "disk %.3f s: %.1fx\n",
                        what, round, w.exit, w.onDevice, w.local, w.exit / w.local);
                    taken.push_back(w);
                }
                std::ranges::sort(taken, {}, [](const Written& w) { return w.exit / w.local; });
                return taken[taken.size() / 2];
            };
        const auto stats = work / "rsync-stats";
        const auto rsynced = written(
            "rsync -a", "rsync-writes",
            [&](const std::filesystem::path& to) { return rsyncInto(a.writeTree, to, stats); });
        const auto untarred = written("tar x", "tar-writes", [&](const std::filesystem::path& to) {
            return untarInto(a.writeTar, to);
        });
        ::sync();
        const auto againLocal = rsyncInto(a.writeTree, work / "local" / "rsync-writes", stats);
        const auto again = rsyncInto(a.writeTree, drive / "rsync-writes", stats);
        if (again.exitStatus != 0 || againLocal.exitStatus != 0)
            throw std::runtime_error("the rsync rerun failed");
        const long sentAgain = rsyncTransferred(stats);
        std::printf("%-14s %-12s %8.3f s\n", "rsync again", "mount", again.seconds);
        std::printf("%-14s %-12s %8.3f s\n", "rsync again", "local disk", againLocal.seconds);

        auto verdict = [](bool met) { return met ? "met" : "MISSED"; };
        for (const auto& [what, w] :
             {std::pair{"rsync -a", rsynced}, std::pair{"tar x", untarred}}) {
            const double exitRatio = w.exit / w.local;
            const double deviceRatio = w.onDevice / pushed.seconds;
            std::printf(
                "%-14s exit %.3f s against local disk's %.3f s: %.1fx, the median of %d "
                "rounds (target within 20x, %s)\n",
                what, w.exit, w.local, exitRatio, rounds, verdict(exitRatio <= 20.0));
            std::printf(
                "%-14s on the device %.3f s against the push's %.3f s: %.2fx (target within "
                "2x, %s)\n",
                what, w.onDevice, pushed.seconds, deviceRatio, verdict(deviceRatio <= 2.0));
        }
        const double againRatio = again.seconds / againLocal.seconds;
        std::printf(
            "rsync again    %.3f s against local disk's %.3f s: %.1fx, %ld files sent (target "
            "within 5x and none sent, %s)\n",
            again.seconds, againLocal.seconds, againRatio, sentAgain,
            verdict(againRatio <= 5.0 && sentAgain == 0));
        manager.removeDomain({device.id, device.name});
    }
    store.removeServer(device.id);
    return status;
} catch (const std::exception& e) {
    std::fprintf(stderr, "bench-mount: %s\n", e.what());
    return 1;
}
