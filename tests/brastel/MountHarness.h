// What the mount tests share: running a program and reading its output, and one brastel (or the
// test host) started under a HOME of the test's own and waited for until it says it is ready.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace tarnwick::test {

struct Ran {
    int status = -1;
    std::string out;
};

// The texts as the NULL-ended pointer array exec takes; the texts must outlive it.
inline std::vector<char*> execArray(std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (auto& t : texts) {
        out.push_back(t.data());
    }
    out.push_back(nullptr);
    return out;
}

// Runs the program (no shell) and collects its standard output.
inline Ran run(std::vector<std::string> args, const std::vector<std::string>& env = {}) {
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        return {};
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    auto argv = execArray(args);
    std::vector<std::string> envCopy = env;
    auto envp = execArray(envCopy);
    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(),
                                  env.empty() ? environ : envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    Ran ran;
    if (rc != 0) {
        ::close(pipeFds[0]);
        return ran;
    }
    char buffer[65536];
    for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;) {
        ran.out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipeFds[0]);
    ::waitpid(pid, &ran.status, 0);
    return ran;
}

// Waits for an event another process brings about (brastel's send after a restart); false when
// it has not happened within a generous bound.
inline bool eventually(const std::function<bool()>& happened) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!happened()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// The environment with HOME replaced.
inline std::vector<std::string> environmentWithHome(const std::filesystem::path& home) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        if (!std::string_view(*e).starts_with("HOME=")) {
            env.emplace_back(*e);
        }
    }
    env.push_back("HOME=" + home.string());
    return env;
}

// One brastel (or the test host), started and waited for until it says it is ready.
class Host {
public:
    // Starts the program with the arguments and HOME; waits for its "ready" line.
    void start(const std::filesystem::path& home, std::vector<std::string> args) {
        int pipeFds[2];
        ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
        auto argv = execArray(args);
        auto env = environmentWithHome(home);
        auto envp = execArray(env);
        ASSERT_EQ(::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipeFds[1]);
        std::string said;
        char c = 0;
        while (!said.ends_with("ready\n") && ::read(pipeFds[0], &c, 1) == 1) {
            said.push_back(c);
        }
        ::close(pipeFds[0]);
        ASSERT_TRUE(said.ends_with("ready\n")) << "brastel did not start: " << said;
    }
    void stop(int signal = SIGTERM) {
        if (pid_ > 0) {
            ::kill(pid_, signal);
            int status = 0;
            ::waitpid(pid_, &status, 0);
            pid_ = 0;
        }
    }
    ~Host() { stop(); }

private:
    pid_t pid_ = 0;
};

// The file's bytes; none when it cannot be read.
inline std::optional<std::string> bytesOf(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void writeFile(const std::filesystem::path& path, const std::string& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// Waits until the file sent through the mount is on the device: an fsync of it waits for its
// queued writes. Answers fsync's errno (0 when sent).
inline int settled(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) {
        return errno;
    }
    const int rc = ::fsync(fd) == 0 ? 0 : errno;
    ::close(fd);
    return rc;
}

}  // namespace tarnwick::test
