// Runs one side of a benchmark as a child process and measures it alone: wall time and the
// child's own peak resident memory (wait4), so two sides compare in one invocation. A program
// (curl) is started from a small launcher process forked before the benchmark grows, because a
// program started straight from the benchmark would report the benchmark's peak as its own: the
// kernel carries the peak of the address space an exec replaces into the new program's figure.
#pragma once

#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace tarnwick::bench {

struct ChildRun {
    double seconds = 0;
    long peakKiB = 0;
    int exitStatus = -1;
};

inline ChildRun waitFor(pid_t pid, std::chrono::steady_clock::time_point start) {
    int status = 0;
    rusage usage{};
    if (::wait4(pid, &status, 0, &usage) != pid)
        throw std::runtime_error("wait4 failed");
    ChildRun run;
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.peakKiB = usage.ru_maxrss;
    run.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

inline ChildRun spawnAndWait(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    if (::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) {
        throw std::runtime_error("cannot start " + argv[0]);
    }
    return waitFor(pid, start);
}

// The launcher: a child forked while the benchmark is still small, that starts each program it
// is sent (its arguments, NUL-separated, in one message) and sends back its ChildRun.
class Launcher {
public:
    static Launcher& instance() {
        static Launcher launcher;
        return launcher;
    }
    // Call first thing in main, before the benchmark allocates anything large.
    void start() {
        if (fd_ >= 0)
            return;
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
            throw std::runtime_error("socketpair failed");
        std::fflush(nullptr);
        const pid_t pid = ::fork();
        if (pid < 0)
            throw std::runtime_error("fork failed");
        if (pid == 0) {
            ::close(pair[0]);
            serve(pair[1]);
            ::_exit(0);
        }
        ::close(pair[1]);
        fd_ = pair[0];
        pid_ = pid;
    }
    bool started() const { return fd_ >= 0; }
    ChildRun run(const std::vector<std::string>& argv) {
        std::string message;
        for (const auto& a : argv) {
            message += a;
            message += '\0';
        }
        if (::send(fd_, message.data(), message.size(), 0) != static_cast<ssize_t>(message.size()))
            throw std::runtime_error("the launcher is gone");
        ChildRun run;
        if (::recv(fd_, &run, sizeof run, 0) != static_cast<ssize_t>(sizeof run))
            throw std::runtime_error("the launcher did not answer");
        return run;
    }
    ~Launcher() {
        if (fd_ >= 0) {
            ::close(fd_);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }

private:
    static void serve(int fd) {
        std::vector<char> message(1 << 20);
        for (;;) {
            const ssize_t n = ::recv(fd, message.data(), message.size(), 0);
            if (n <= 0)
                return;
            std::vector<std::string> argv;
            std::string current;
            for (ssize_t i = 0; i < n; ++i) {
                if (message[i] == '\0') {
                    argv.push_back(current);
                    current.clear();
                } else {
                    current += message[i];
                }
            }
            ChildRun run;
            try {
                run = spawnAndWait(argv);
            } catch (const std::exception&) {
                run.exitStatus = 127;
            }
            if (::send(fd, &run, sizeof run, 0) != static_cast<ssize_t>(sizeof run))
                return;
        }
    }

    int fd_ = -1;
    pid_t pid_ = -1;
};

// A program such as curl, found on PATH, with its output left to the terminal; started from the
// launcher when one was started.
inline ChildRun runProgram(const std::vector<std::string>& argv) {
    if (Launcher::instance().started())
        return Launcher::instance().run(argv);
    return spawnAndWait(argv);
}

// Our side: the work runs in a forked child, so its memory is measured without the parent's.
// The child's exit status is 0 when `work` returned, 1 when it threw (the message on stderr).
inline ChildRun runForked(const std::function<void()>& work) {
    std::fflush(nullptr);
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        int code = 0;
        try {
            work();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "bench: %s\n", e.what());
            code = 1;
        }
        std::fflush(nullptr);
        ::_exit(code);
    }
    return waitFor(pid, start);
}

// Runs both sides `rounds` times, taking turns at going first, each after the page cache's dirty
// pages are written out, so that neither side pays for the other's writes; keeps each side's
// fastest run.
inline std::pair<ChildRun, ChildRun> bestOfRounds(int rounds, const std::function<ChildRun()>& ours,
                                                  const std::function<ChildRun()>& peer) {
    ChildRun bestOurs, bestPeer;
    bestOurs.seconds = bestPeer.seconds = 1e300;
    auto keep = [](ChildRun& best, const ChildRun& run) {
        if (run.exitStatus != 0)
            throw std::runtime_error("a benchmark run failed");
        if (run.seconds < best.seconds)
            best = run;
    };
    for (int i = 0; i < rounds; ++i) {
        ::sync();
        if (i % 2 == 0) {
            keep(bestPeer, peer());
            ::sync();
            keep(bestOurs, ours());
        } else {
            keep(bestOurs, ours());
            ::sync();
            keep(bestPeer, peer());
        }
    }
    return {bestOurs, bestPeer};
}

inline void printComparison(const char* what, double bytes, const ChildRun& ours,
                            const ChildRun& peer) {
    const double mib = bytes / (1024.0 * 1024.0);
    std::printf("%-10s %-8s %8.3f s %9.1f MiB/s  peak %8.1f MiB\n", what, "tarnwick", ours.seconds,
                mib / ours.seconds, ours.peakKiB / 1024.0);
    std::printf("%-10s %-8s %8.3f s %9.1f MiB/s  peak %8.1f MiB\n", what, "curl", peer.seconds,
                mib / peer.seconds, peer.peakKiB / 1024.0);
    std::printf("%-10s time ratio tarnwick/curl %.3f, throughput ratio tarnwick/curl %.3f\n", what,
                ours.seconds / peer.seconds, peer.seconds / ours.seconds);
}

}  // namespace tarnwick::bench
