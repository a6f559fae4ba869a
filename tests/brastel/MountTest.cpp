// brastel mounting domains over folder extensions, under the tests' private D-Bus session: the
// application's manager adds, lists and removes domains; the shell's tools read the mounts.
#include <random>

#include "brastel/Bookmarks.h"
#include "brastel/DomainRegistry.h"
#include "brastel/MountPoints.h"
#include "platform/Files.h"
#include "platform/fileprovider/DBusFileProvider.h"
#include "platform/fileprovider/FileProviderError.h"
#include "tests/brastel/MountHarness.h"
#include "tests/support/TestEnv.h"

namespace tarnwick::brastel {
namespace {

using fileprovider::Domain;
using fileprovider::FileProviderError;
using fileprovider::FileProviderException;
using test::Host;
using test::run;
using test::writeFile;

class MountTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::remove(domainRegistryPath());
        std::filesystem::remove(bookmarksFile());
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
        host_.start(home(), hostArguments());
    }
    // Clears the mounts even when a test failed half way.
    void TearDown() override {
        host_.stop();
        clearStaleMounts(home() / "Tarnwick");
    }

    std::filesystem::path home() const { return dir_.path() / "home"; }
    std::filesystem::path remote() const { return dir_.path() / "remote"; }
    std::filesystem::path mounts() const { return home() / "Tarnwick"; }
    // The bookmarks file as it is now; "" when there is none.
    static std::string bookmarks() {
        return std::filesystem::exists(bookmarksFile()) ? platform::readFile(bookmarksFile())
                                                        : std::string();
    }
    std::vector<std::string> hostArguments() const {
        return {BRASTEL_TEST_HOST, "--folder", remote().string(), "--request-timeout-ms", "1500"};
    }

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

    EXPECT_EQ(bookmarks(),
              bookmarkURI(mounts() / "My NAS") + "\n" + bookmarkURI(mounts() / "My NAS 2") + "\n");

    manager_.removeDomain({"dev-1", "My NAS"});
    EXPECT_EQ(brastelMountsBelow(mounts()),
              std::vector<std::filesystem::path>{mounts() / "My NAS 2"});
    EXPECT_EQ(bookmarks(), bookmarkURI(mounts() / "My NAS 2") + "\n");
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

    // A daemon that ends unmounts, and takes its bookmarks with it.
    host_.stop();
    EXPECT_TRUE(brastelMountsBelow(mounts()).empty());
    EXPECT_EQ(bookmarks(), "");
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

    // The bookmark a crashed run left is never doubled; one left for a domain gone is dropped.
    writeFile(bookmarksFile(),
              bookmarks() + "file:///home/u/Music\n" + bookmarkURI(mounts() / "Gone NAS") + "\n");
    host_.start(home(), hostArguments());
    EXPECT_EQ(brastelMountsBelow(mounts()),
              std::vector<std::filesystem::path>{mounts() / "My NAS"});
    EXPECT_EQ(bookmarks(), "file:///home/u/Music\n" + bookmarkURI(mounts() / "My NAS") + "\n");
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
