// brastel's mount of one device side by side with its peers, each measured as its own process:
// a cached read of a large file against the same file on local disk, the first read of it against
// the kit's download, a warm `ls -lR` of a large tree against the same tree on local disk, and
// the daemon's peak memory. bench/run-mount puts the files on the emulator and on local disk.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/common/ChildRun.h"
#include "kit/ConnectionStore.h"
#include "kit/UnifiDriveClient.h"
#include "platform/fileprovider/DBusFileProvider.h"

using namespace tarnwick;

namespace {

struct Args {
    std::string url, user, password, drive, brastel, work, localFile, localTree;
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
        else
            throw std::invalid_argument("unknown option " + key);
    }
    if (const char* p = std::getenv("TARNWICK_BENCH_PASSWORD"))
        a.password = p;
    if (a.url.empty() || a.user.empty() || a.password.empty() || a.drive.empty() ||
        a.brastel.empty() || a.work.empty() || a.localFile.empty() || a.localTree.empty())
        throw std::invalid_argument(
            "usage: bench_mount --url URL --user NAME --drive NAME --brastel PATH --work DIR "
            "--local-file PATH --local-tree DIR (password in TARNWICK_BENCH_PASSWORD)");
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
        manager.removeDomain({device.id, device.name});
    }
    store.removeServer(device.id);
    return status;
} catch (const std::exception& e) {
    std::fprintf(stderr, "bench-mount: %s\n", e.what());
    return 1;
}
