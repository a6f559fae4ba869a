// What the session benchmarks share: the test file, timing of a whole child process, and the
// side-by-side report with ratios.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace tarnwick::bench {

inline constexpr std::uint64_t benchFileSize = 256ull * 1024 * 1024;

// A file of benchFileSize bytes that does not compress to nothing.
inline void makeBenchFile(const std::filesystem::path& p) {
    if (std::filesystem::exists(p) && std::filesystem::file_size(p) == benchFileSize) {
        return;
    }
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    std::vector<char> block(1 << 20);
    std::uint32_t x = 12345;
    for (std::uint64_t done = 0; done < benchFileSize; done += block.size()) {
        for (char& c : block) {
            x = x * 1664525u + 1013904223u;
            c = static_cast<char>(x >> 24);
        }
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    if (!out) {
        throw std::runtime_error("could not write " + p.string());
    }
}

inline double seconds(const std::function<void()>& f) {
    const auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Runs a program to its end with its chatter dropped; throws when it fails.
inline void runProgram(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        throw std::runtime_error("could not start " + argv[0]);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error(argv[0] + " failed");
    }
}

struct Contender {
    std::string name;
    std::function<void()> fetch;  // fetches the whole file once
    std::vector<double> mibPerSecond;
};

inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Runs the contenders in turn, `rounds` times each, checks each copy's size, and prints the
// median and the best throughput of each with its ratios to the first (ours). On a shared,
// loaded machine the best round is the one least disturbed by others, so both are shown.
inline void compare(const std::string& title, std::vector<Contender>& contenders,
                    const std::filesystem::path& copy, int rounds) {
    for (int r = 0; r < rounds; ++r) {
        for (auto& c : contenders) {
            std::filesystem::remove(copy);
            // The last round's copy must not be written back to disk during this one.
            ::sync();
            const double s = seconds(c.fetch);
            if (std::filesystem::file_size(copy) != benchFileSize) {
                throw std::runtime_error(c.name + " fetched a wrong size");
            }
            c.mibPerSecond.push_back(static_cast<double>(benchFileSize) / (1024.0 * 1024.0) / s);
        }
    }
    std::filesystem::remove(copy);
    std::printf("%s: 256 MiB, %d rounds each, interleaved\n", title.c_str(), rounds);
    const double oursMedian = median(contenders.front().mibPerSecond);
    const double oursBest = *std::max_element(contenders.front().mibPerSecond.begin(),
                                              contenders.front().mibPerSecond.end());
    for (auto& c : contenders) {
        const double m = median(c.mibPerSecond);
        const double b = *std::max_element(c.mibPerSecond.begin(), c.mibPerSecond.end());
        std::printf("  %-34s median %7.1f MiB/s  best %7.1f MiB/s", c.name.c_str(), m, b);
        if (&c != &contenders.front()) {
            std::printf("   ours/this: median %.2fx, best %.2fx", oursMedian / m, oursBest / b);
        }
        std::printf("\n");
    }
    std::fflush(stdout);
}

// OpenSSH's sftp client on the test sshd, quiet, logging in with the test key, its host key kept
// in a known-hosts file of its own in `scratch`; commands come from `batch` ("-" is stdin).
inline std::vector<std::string> opensshSftp(const std::string& batch, const std::string& port,
                                            const std::string& user,
                                            const std::filesystem::path& scratch,
                                            const std::string& clientKey) {
    return {"sftp",
            "-q",
            "-b",
            batch,
            "-i",
            clientKey,
            "-o",
            "BatchMode=yes",
            "-o",
            "StrictHostKeyChecking=accept-new",
            "-o",
            "UserKnownHostsFile=" + (scratch / "bench_openssh_known_hosts").string(),
            "-P",
            port,
            user + "@127.0.0.1"};
}

inline std::string env(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') {
        throw std::runtime_error(std::string(name) + " is not set: run through bench/run-sessions");
    }
    return v;
}

}  // namespace tarnwick::bench
