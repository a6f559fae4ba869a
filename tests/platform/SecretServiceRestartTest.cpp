// The Secret Service keychain across a restart of the keyring daemon and with the keyring locked:
// a session bus and a gnome-keyring of this test's own, so neither reaches the other tests'.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/SecretServiceKeychain.h"
#include "tests/support/TestEnv.h"

extern char** environ;

namespace tarnwick::platform {
namespace {

// Runs the shell script with the environment as it is now; answers its standard output, or
// nothing when it failed.
std::optional<std::string> shell(const std::string& script) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return std::nullopt;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    std::string sh = "sh", dashC = "-c", body = script;
    char* argv[] = {sh.data(), dashC.data(), body.data(), nullptr};
    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, "sh", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    std::string out;
    char buffer[4096];
    for (ssize_t n; rc == 0 && (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) {
        out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    if (rc != 0 || ::waitpid(pid, &status, 0) < 0 || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
        return std::nullopt;
    }
    return out;
}

// Starts (or, with --replace, restarts) the keyring daemon with an unlocked login keyring and
// waits until it answers on the bus.
const char* const startKeyring =
    "printf tarnwick-test | gnome-keyring-daemon --unlock --components=secrets --daemonize $1 "
    ">/dev/null 2>&1 3>&- || exit 1\n"
    "for i in $(seq 1 100); do\n"
    "  gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets "
    "--method org.freedesktop.DBus.Properties.Get org.freedesktop.Secret.Service Collections "
    ">/dev/null 2>&1 && exit 0\n"
    "  sleep 0.1\n"
    "done\n"
    "exit 1\n";

// One bus and one keyring for the whole run: GLib keeps the process's session bus connection.
class SecretServiceRestartTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new test::TempDir("keyring-restart");
        // The bus and the keyring's files are this test's: set before GLib first looks.
        ::setenv("HOME", dir_->path().c_str(), 1);
        ::setenv("XDG_DATA_HOME", (dir_->path() / "data").c_str(), 1);
        std::filesystem::create_directories(dir_->path() / "run");
        ::setenv("XDG_RUNTIME_DIR", (dir_->path() / "run").c_str(), 1);
        // The daemon keeps the descriptors it prints to: files, not this test's pipe.
        const auto bus = shell(
            "cd \"$HOME\" && dbus-daemon --session --fork --print-address=3 --print-pid=4 "
            "3>bus-address 4>bus-pid </dev/null >/dev/null 2>&1 && cat bus-address bus-pid");
        const auto newline = bus ? bus->find('\n') : std::string::npos;
        if (newline == std::string::npos) {
            return;
        }
        ::setenv("DBUS_SESSION_BUS_ADDRESS", bus->substr(0, newline).c_str(), 1);
        busPid_ = std::stoi(bus->substr(newline + 1));
        keyringStarted_ = shell(std::string("set --\n") + startKeyring).has_value();
    }
    // The keyring daemon ends with its bus.
    static void TearDownTestSuite() {
        if (busPid_ > 0) {
            ::kill(busPid_, SIGTERM);
        }
        delete dir_;
    }
    void SetUp() override {
        ASSERT_GT(busPid_, 0) << "no session bus";
        ASSERT_TRUE(keyringStarted_) << "no keyring";
    }

    static inline test::TempDir* dir_ = nullptr;
    static inline pid_t busPid_ = 0;
    static inline bool keyringStarted_ = false;
};

TEST_F(SecretServiceRestartTest, AnItemReadsAgainAfterTheKeyringDaemonRestarts) {
    SecretServiceKeychain keychain;
    keychain.store("com.korvel.Tarnwick.test", "servers", "kept", "label");
    ASSERT_EQ(keychain.read("com.korvel.Tarnwick.test", "servers"), "kept");

    ASSERT_TRUE(shell(std::string("set -- --replace\n") + startKeyring)) << "no restarted keyring";
    // The first call after the restart finds the session it kept gone, and makes a new one.
    EXPECT_EQ(keychain.read("com.korvel.Tarnwick.test", "servers"), "kept");
    keychain.store("com.korvel.Tarnwick.test", "servers", "changed", "label");
    EXPECT_EQ(keychain.read("com.korvel.Tarnwick.test", "servers"), "changed");
}

TEST_F(SecretServiceRestartTest, ALockedKeyringIsAFailureThatSaysSo) {
    SecretServiceKeychain keychain;
    keychain.store("com.korvel.Tarnwick.test", "servers", "kept", "label");
    ASSERT_TRUE(
        shell("gdbus call --session --dest org.freedesktop.secrets --object-path "
              "/org/freedesktop/secrets --method org.freedesktop.Secret.Service.Lock "
              "\"['/org/freedesktop/secrets/collection/login']\""))
        << "the keyring could not be locked";
    try {
        const auto read = keychain.read("com.korvel.Tarnwick.test", "servers");
        ADD_FAILURE() << "a locked keyring answered " << read.value_or("no item");
    } catch (const KeychainError& e) {
        EXPECT_EQ(std::string(e.what()), "the keyring is locked");
        EXPECT_TRUE(e.locked());
    }
}

}  // namespace
}  // namespace tarnwick::platform
