// Reading 2,000 small files one after another on one connection from the test sshd: our SFTP
// session against OpenSSH's sftp client. Time per file must stay flat from the first files to
// the last (nothing a session leaves behind may slow its later requests).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <numeric>
#include <thread>

#include "app/sftp/engine/SFTPSession.h"
#include "bench/common/SessionBench.h"

using namespace tarnwick;
using Clock = std::chrono::steady_clock;

namespace {

// Writes the files straight into the server's root, downloads them all through one SFTPSession,
// then through one sftp process, and prints how the first files compare with the last for each
// side. Each side yields a vector of fileCount times in milliseconds, in file order, so report can
// slice both alike. The session is timed around each download call, while opensshPerFile times
// sftp from outside by its echoes. The local directory is emptied before each side runs.
constexpr int fileCount = 2000;
// Must not exceed fileCount, or the slices leave the vector. Here the last slice is indices 1700
// to 1999.
constexpr int edge = 300;  // files compared at each end
constexpr std::size_t fileSize = 3000;

std::string name(int i) {
    return "f" + std::to_string(i);
}

// The sftp client reading batch commands from a pipe: it echoes each command ("sftp> get …") as
// it starts it, so the time between two echoes is the time of one file.
std::vector<double> opensshPerFile(const std::vector<std::string>& args,
                                   const std::filesystem::path& remote,
                                   const std::filesystem::path& local) {
    // Commands go in through in[1] and echoes come back through out[0]. O_CLOEXEC keeps the
    // original descriptors out of the child, which holds just the duplicates on stdin and stdout.
    // If it inherited in[1], it would never see the end of its input.
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
        throw std::runtime_error("could not make the pipes");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (const auto& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    // The error comes back as the return value, so rc is tested, not errno.
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    if (rc != 0) {
        throw std::runtime_error("could not start sftp");
    }
    // Writing needs its own thread: with both pipes full, sftp would block on its echoes while we
    // blocked on the commands, and neither would move.
    std::thread writer([&] {
        std::string commands;
        for (int i = 0; i < fileCount; ++i) {
            commands +=
                "get " + (remote / name(i)).string() + " " + (local / name(i)).string() + "\n";
        }
        // N files need N + 1 echoes, so this harmless command marks the end of the last get.
        commands += "pwd\n";
        for (std::size_t done = 0; done < commands.size();) {
            const ssize_t n = ::write(in[1], commands.data() + done, commands.size() - done);
            if (n <= 0) {
                break;
            }
            // A write to a pipe may take only part of the data, so the next one resumes from here.
            done += static_cast<std::size_t>(n);
        }
        ::close(in[1]);
    });
    std::vector<Clock::time_point> starts;
    std::string pending;
    char buffer[65536];
    // Ends when sftp closes its output. That shows up as a read of 0 only because our own copy of
    // out[1] was closed after the spawn.
    while (true) {
        const ssize_t n = ::read(out[0], buffer, sizeof buffer);
        if (n <= 0) {
            break;
        }
        // One time for the whole read: echoes that arrive together get the same stamp, and the
        // file between them counts as 0 ms.
        const auto now = Clock::now();
        pending.append(buffer, static_cast<std::size_t>(n));
        // Takes whole lines only. After "sftp> get a b\nFetch" one start is recorded and "Fetch"
        // waits in pending for the next read. Lines without the prompt are dropped.
        for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
            if (pending.compare(0, 6, "sftp> ") == 0) {
                starts.push_back(now);  // a get, or the closing pwd
            }
            pending.erase(0, nl + 1);
        }
    }
    ::close(out[0]);
    writer.join();
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The count matters as much as the exit status, since the loop below reads starts[fileCount].
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
        starts.size() != static_cast<std::size_t>(fileCount) + 1) {
        throw std::runtime_error("sftp failed (" + std::to_string(starts.size()) + " echoes)");
    }
    std::vector<double> perFile;
    for (int i = 0; i < fileCount; ++i) {
        perFile.push_back(
            std::chrono::duration<double, std::milli>(starts[i + 1] - starts[i]).count());
    }
    return perFile;
}

// The range is half open, and to must be greater than from, or the division is by zero.
double mean(const std::vector<double>& v, int from, int to) {
    return std::accumulate(v.begin() + from, v.begin() + to, 0.0) / (to - from);
}

double medianOf(const std::vector<double>& v, int from, int to) {
    // A copy of the slice, so the caller's vector stays in file order.
    std::vector<double> part(v.begin() + from, v.begin() + to);
    return bench::median(part);
}

void report(const char* who, const std::vector<double>& perFile) {
    const double first = medianOf(perFile, 0, edge);
    const double last = medianOf(perFile, fileCount - edge, fileCount);
    std::printf(
        "  %-30s files 1-%d: median %.3f ms mean %.3f ms | files %d-%d: median %.3f ms "
        "mean %.3f ms | last/first %.2fx\n",
        who, edge, first, mean(perFile, 0, edge), fileCount - edge + 1, fileCount, last,
        mean(perFile, fileCount - edge, fileCount), last / first);
}

}  // namespace

int main() {
    try {
        const std::filesystem::path root = bench::env("TARNWICK_SSH_ROOT");
        const std::filesystem::path scratch = bench::env("TARNWICK_TEST_TMP");
        const std::string port = bench::env("TARNWICK_SSH_PORT");
        const std::string user = bench::env("TARNWICK_SSH_USER");
        const auto remote = root / "bench-many";
        std::filesystem::create_directories(remote);
        const std::string bytes(fileSize, 'x');
        for (int i = 0; i < fileCount; ++i) {
            // The temporary stream closes at the end of the statement, so each file is complete
            // before any download.
            std::ofstream(remote / name(i), std::ios::binary) << bytes;
        }
        const auto local = scratch / "bench-many-copies";

        app::SFTPCredentials creds{"127.0.0.1", std::stoi(port), user,
                                   bench::env("TARNWICK_SSH_PASSWORD"), ""};
        app::SFTPSession::Options options;
        options.knownHostsFile = scratch / "bench_known_hosts";

        std::filesystem::remove_all(local);
        std::filesystem::create_directories(local);
        std::vector<double> ours;
        {
            // Connecting stays outside the clock, as sftp's own connection is made before its
            // first echo.
            auto s = app::SFTPSession::connect(creds, options);
            for (int i = 0; i < fileCount; ++i) {
                const auto start = Clock::now();
                s->download((remote / name(i)).string(), local / name(i));
                ours.push_back(
                    std::chrono::duration<double, std::milli>(Clock::now() - start).count());
            }
            s->close();
        }

        // Without this, files left by the session could pass the size check below in place of
        // sftp's.
        std::filesystem::remove_all(local);
        std::filesystem::create_directories(local);
        const std::vector<std::string> sftpArgs =
            bench::opensshSftp("-", port, user, scratch, bench::env("TARNWICK_SSH_CLIENT_KEY"));
        const std::vector<double> openssh = opensshPerFile(sftpArgs, remote, local);
        for (int i = 0; i < fileCount; ++i) {
            // A missing file throws here too, so it also ends the run.
            if (std::filesystem::file_size(local / name(i)) != fileSize) {
                throw std::runtime_error("sftp fetched a wrong size");
            }
        }

        std::printf("sftp-many: %d files of %zu bytes, one connection each side\n", fileCount,
                    fileSize);
        report("SFTPSession download", ours);
        report("OpenSSH sftp -b get", openssh);
        std::fflush(stdout);
        std::filesystem::remove_all(local);
        std::filesystem::remove_all(remote);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "sftp-many: %s\n", e.what());
        return 1;
    }
    return 0;
}
