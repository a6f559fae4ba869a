// brastel mounting domains over folder extensions, under the tests' private D-Bus session: the
// application's manager adds, lists and removes domains; the shell's tools read the mounts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <random>

#include "brastel/DomainRegistry.h"
#include "brastel/MountPoints.h"
#include "platform/Files.h"
#include "platform/fileprovider/DBusFileProvider.h"
#include "platform/fileprovider/FileProviderError.h"
#include "tests/support/TestEnv.h"

extern char** environ;

namespace tarnwick::brastel {
namespace {

using fileprovider::Domain;
using fileprovider::FileProviderError;
using fileprovider::FileProviderException;

struct Ran {
    int status = -1;
    std::string out;
};

// Runs the program (no shell) and collects its standard output.
Ran run(std::vector<std::string> args, const std::vector<std::string>& env = {}) {
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        return {};
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    std::vector<char*> argv;
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    std::vector<std::string> envCopy = env;
    std::vector<char*> envp;
    for (auto& e : envCopy) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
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

// The environment with HOME replaced.
std::vector<std::string> environmentWithHome(const std::filesystem::path& home) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        if (!std::string_view(*e).starts_with("HOME=")) {
            env.emplace_back(*e);
        }
    }
    env.push_back("HOME=" + home.string());
    return env;
}

// One brastel over folder extensions, started and waited for until it says it is ready.
class Host {
public:
    void start(const std::filesystem::path& home, const std::filesystem::path& folder) {
        int pipeFds[2];
        ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
        std::vector<std::string> args = {BRASTEL_TEST_HOST, "--folder", folder.string(),
                                         "--request-timeout-ms", "1500"};
        std::vector<char*> argv;
        for (auto& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        auto env = environmentWithHome(home);
        std::vector<char*> envp;
        for (auto& e : env) {
            envp.push_back(e.data());
        }
        envp.push_back(nullptr);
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

void writeFile(const std::filesystem::path& path, const std::string& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

class MountTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::remove(domainRegistryPath());
        std::mt19937 random(7);
        big_.resize(3 * 1024 * 1024 + 17);
        for (auto& b : big_) {
            b = static_cast<char>(random());
        }
        writeFile(remote() / "dev-1" / "Drive A" / "docs" / "readme.txt", readme_);
        writeFile(remote() / "dev-1" / "Drive A" / "big.bin", big_);
        writeFile(remote() / "dev-1" / "Drive A" / "hang-forever.bin", "never read");
        std::filesystem::create_directories(remote() / "dev-1" / "Drive B" / "empty");
        writeFile(remote() / "dev-2" / "Shared" / "other.txt", "another device\n");
        std::filesystem::create_directories(home());
        host_.start(home(), remote());
    }
    // Clears the mounts even when a test failed half way.
    void TearDown() override {
        host_.stop();
        clearStaleMounts(home() / "Tarnwick");
    }

    std::filesystem::path home() const { return dir_.path() / "home"; }
    std::filesystem::path remote() const { return dir_.path() / "remote"; }
    std::filesystem::path mounts() const { return home() / "Tarnwick"; }

    test::TempDir dir_{"mount"};
    Host host_;
    fileprovider::DBusFileProviderManager manager_;
    const std::string readme_ = "Read me first.\n";
    std::string big_;
};

TEST_F(MountTest, ServesTheDevicesFoldersAndFilesToTheShell) {
    manager_.addDomain({"dev-1", "My NAS"});
    EXPECT_EQ(manager_.getDomains(), (std::vector<Domain>{{"dev-1", "My NAS"}}));
    const auto mount = mounts() / "My NAS";
    EXPECT_EQ(brastelMountsBelow(mounts()), std::vector<std::filesystem::path>{mount});

    const auto listing = run({"ls", "-lR", mount.string()});
    EXPECT_EQ(listing.status, 0);
    for (const auto* name : {"Drive A:", "Drive B:", "docs", "readme.txt", "big.bin",
                             "Drive A/docs:", "Drive B/empty:"}) {
        EXPECT_NE(listing.out.find(name), std::string::npos) << name << " in\n" << listing.out;
    }

    struct stat st {};
    ASSERT_EQ(::stat((mount / "Drive A" / "docs" / "readme.txt").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_size, static_cast<off_t>(readme_.size()));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((mount / "Drive B" / "empty").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    errno = 0;
    EXPECT_NE(::stat((mount / "Drive A" / "missing").c_str(), &st), 0);
    EXPECT_EQ(errno, ENOENT);

    // Read twice: fetched the first time, from the content cache the second.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(run({"cat", (mount / "Drive A" / "docs" / "readme.txt").string()}).out, readme_);
        const auto big = run({"cat", (mount / "Drive A" / "big.bin").string()});
        EXPECT_EQ(big.status, 0);
        EXPECT_TRUE(big.out == big_) << "big.bin differs, " << big.out.size() << " bytes read";
    }
}

TEST_F(MountTest, AHungFetchGivesEIOAndTheMountGoesOnServing) {
    manager_.addDomain({"dev-1", "My NAS"});
    const auto drive = mounts() / "My NAS" / "Drive A";
    errno = 0;
    const int fd = ::open((drive / "hang-forever.bin").c_str(), O_RDONLY);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(run({"cat", (drive / "docs" / "readme.txt").string()}).out, readme_);
}

TEST_F(MountTest, RemoveDomainUnmountsAndForgetsTheDomain) {
    manager_.addDomain({"dev-1", "My NAS"});
    manager_.addDomain({"dev-2", "My NAS"});
    EXPECT_EQ(brastelMountsBelow(mounts()),
              (std::vector<std::filesystem::path>{mounts() / "My NAS", mounts() / "My NAS 2"}));
    EXPECT_EQ(run({"cat", (mounts() / "My NAS 2" / "Shared" / "other.txt").string()}).out,
              "another device\n");

    manager_.removeDomain({"dev-1", "My NAS"});
    EXPECT_EQ(brastelMountsBelow(mounts()),
              std::vector<std::filesystem::path>{mounts() / "My NAS 2"});
    EXPECT_FALSE(std::filesystem::exists(mounts() / "My NAS"));
    EXPECT_EQ(manager_.getDomains(), (std::vector<Domain>{{"dev-2", "My NAS"}}));

    try {
        manager_.removeDomain({"dev-1", "My NAS"});
        ADD_FAILURE() << "removing an unknown domain succeeded";
    } catch (const FileProviderException& e) {
        EXPECT_EQ(e.error(), FileProviderError::noSuchItem());
    }
    try {
        manager_.addDomain({"../escape", "Bad"});
        ADD_FAILURE() << "a domain identifier that is not one file name was added";
    } catch (const FileProviderException& e) {
        EXPECT_EQ(e.error(), FileProviderError::noSuchItem());
    }
}

TEST_F(MountTest, AfterACrashTheStaleMountIsClearedAndTheDomainsComeBack) {
    manager_.addDomain({"dev-1", "My NAS"});
    const auto file = mounts() / "My NAS" / "Drive A" / "docs" / "readme.txt";
    EXPECT_EQ(run({"cat", file.string()}).out, readme_);

    host_.stop(SIGKILL);
    struct stat st {};
    errno = 0;
    EXPECT_NE(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(errno, ENOTCONN);

    host_.start(home(), remote());
    EXPECT_EQ(brastelMountsBelow(mounts()),
              std::vector<std::filesystem::path>{mounts() / "My NAS"});
    EXPECT_EQ(run({"cat", file.string()}).out, readme_);
    EXPECT_EQ(manager_.getDomains(), (std::vector<Domain>{{"dev-1", "My NAS"}}));
}

TEST_F(MountTest, ASignalledFolderIsListedAgain) {
    manager_.addDomain({"dev-1", "My NAS"});
    const auto drive = mounts() / "My NAS" / "Drive B";
    EXPECT_EQ(run({"ls", drive.string()}).out, "empty\n");
    writeFile(remote() / "dev-1" / "Drive B" / "new.txt", "new\n");
    EXPECT_EQ(run({"ls", drive.string()}).out, "empty\n");
    manager_.signalEnumerator({"dev-1", "My NAS"}, "item:Drive B");
    EXPECT_EQ(run({"ls", drive.string()}).out, "empty\nnew.txt\n");
    EXPECT_EQ(run({"cat", (drive / "new.txt").string()}).out, "new\n");
}

TEST(MountWithoutHost, TheManagerAnswersServerUnreachable) {
    // No host owns the name while this runs: the fixture's hosts are stopped by now, and no
    // other test starts one.
    fileprovider::DBusFileProviderManager manager;
    try {
        manager.getDomains();
        ADD_FAILURE() << "listing domains without a host succeeded";
    } catch (const FileProviderException& e) {
        EXPECT_EQ(e.error(), FileProviderError::serverUnreachable());
    }
}

}  // namespace
}  // namespace tarnwick::brastel
