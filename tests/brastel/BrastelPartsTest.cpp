// brastel's parts on their own: mount names, the error → errno table, the content cache, the
// domain registry, and one domain's file system over a folder extension.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "brastel/ContentCache.h"
#include "brastel/DomainFileSystem.h"
#include "brastel/DomainRegistry.h"
#include "brastel/Errno.h"
#include "brastel/MountPoints.h"
#include "tests/support/FolderExtension.h"
#include "tests/support/TestEnv.h"

namespace tarnwick::brastel {
namespace {

using fileprovider::FileProviderError;

TEST(MountName, IsOneSafeFileNameUniqueAmongTheTakenOnes) {
    const struct {
        std::string displayName;
        std::set<std::string> taken;
        std::string expected;
    } cases[] = {
        {"My NAS", {}, "My NAS"},
        {"My NAS", {"My NAS"}, "My NAS 2"},
        {"My NAS", {"My NAS", "My NAS 2"}, "My NAS 3"},
        {"a/b", {}, "a_b"},
        {std::string("a\0b", 3), {}, "a_b"},
        {"line\nbreak", {}, "line_break"},
        {"", {}, "Device"},
        {".", {}, "Device"},
        {"..", {}, "Device"},
        {"..", {"Device"}, "Device 2"},
        {"...", {}, "..."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(mountName(c.displayName, c.taken), c.expected) << c.displayName;
    }
}

TEST(Errno, OfEachErrorOfTheExtension) {
    const struct {
        FileProviderError error;
        int expected;
    } cases[] = {
        {FileProviderError::notAuthenticated(), EACCES},
        {FileProviderError::filenameCollision(), EEXIST},
        {FileProviderError::syncAnchorExpired(), EIO},
        {FileProviderError::serverUnreachable(), EIO},
        {FileProviderError::noSuchItem(), ENOENT},
        {FileProviderError::cannotSynchronize(), EXDEV},
        {FileProviderError::userCancelled(), EINTR},
        {FileProviderError::featureUnsupported(), ENOTSUP},
        {FileProviderError::posix(ENOSPC), ENOSPC},
        {FileProviderError::posix(0), EIO},
        {{"SomeOtherDomain", 7}, EIO},
        {{std::string(fileprovider::cocoaErrorDomain), 4}, EIO},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(errnoOf(c.error), c.expected) << c.error.describe();
    }
}

class ContentCacheTest : public ::testing::Test {
protected:
    test::TempDir dir{"cache"};
    std::filesystem::path fetched(const std::string& bytes) {
        const auto path = dir.path() / ("fetched-" + std::to_string(serial_++));
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
    static std::string readAll(int fd) {
        std::string out(64, '\0');
        const auto n = ::pread(fd, out.data(), out.size(), 0);
        ::close(fd);
        out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        return out;
    }
    int serial_ = 0;
};

TEST_F(ContentCacheTest, AnswersOnlyTheCachedVersion) {
    ContentCache cache(dir.path() / "c", 1000);
    cache.put("a", "v1", fetched("one"));
    EXPECT_FALSE(cache.openPinned("a", "v2"));
    EXPECT_FALSE(cache.openPinned("b", "v1"));
    const auto fd = cache.openPinned("a", "v1");
    ASSERT_TRUE(fd);
    EXPECT_EQ(readAll(*fd), "one");
    cache.unpin("a");
    cache.put("a", "v2", fetched("two!"));
    EXPECT_FALSE(cache.openPinned("a", "v1"));
    EXPECT_EQ(cache.bytes(), 4);
}

TEST_F(ContentCacheTest, EvictsTheLeastRecentlyUsedButNeverAnOpenFile) {
    ContentCache cache(dir.path() / "c", 10);
    cache.put("a", "v", fetched("aaaa"));
    cache.put("b", "v", fetched("bbbb"));
    // "a" is open (and so the most recently used): "b" goes when "c" comes.
    const auto a = cache.openPinned("a", "v");
    ASSERT_TRUE(a);
    cache.put("c", "v", fetched("cccc"));
    EXPECT_FALSE(cache.openPinned("b", "v"));
    // Still open, "a" stays although it is now the least recently used and the cache is over
    // its limit.
    cache.put("d", "v", fetched("dddd"));
    EXPECT_FALSE(cache.openPinned("c", "v"));
    EXPECT_EQ(readAll(*a), "aaaa");
    const auto again = cache.openPinned("a", "v");
    ASSERT_TRUE(again);
    ::close(*again);
    cache.unpin("a");
    cache.unpin("a");
    // Closed, "a" goes like any other.
    cache.put("e", "v", fetched("eeeeeeee"));
    EXPECT_FALSE(cache.openPinned("d", "v"));
    EXPECT_FALSE(cache.openPinned("a", "v"));
    EXPECT_LE(cache.bytes(), 10);
}

TEST_F(ContentCacheTest, StartsEmptyAndPrivate) {
    const auto folder = dir.path() / "c";
    std::filesystem::create_directories(folder);
    ::chmod(folder.c_str(), 0700);
    std::ofstream(folder / "left-over") << "old";
    ContentCache cache(folder, 10);
    EXPECT_TRUE(std::filesystem::is_empty(folder));
    ::chmod(folder.c_str(), 0755);
    EXPECT_THROW(ContentCache(folder, 10), std::exception);
}

TEST(DomainRegistry, KeepsTheDomainsAndMovesACorruptFileAside) {
    std::filesystem::remove(domainRegistryPath());
    EXPECT_TRUE(loadDomains().empty());
    const std::vector<fileprovider::Domain> domains = {{"dev-1", "My NAS"}, {"dev-2", "a/b \"c\""}};
    saveDomains(domains);
    EXPECT_EQ(loadDomains(), domains);
    for (const auto* bytes :
         {"not json", "{\"domains\": 3}", "{\"domains\": [{\"identifier\": 1}]}"}) {
        std::ofstream(domainRegistryPath()) << bytes;
        EXPECT_TRUE(loadDomains().empty()) << bytes;
        EXPECT_FALSE(std::filesystem::exists(domainRegistryPath())) << bytes;
    }
}

// A request the kernel has interrupted already, and one it never interrupts.
class InterruptedRequest : public Request {
public:
    void onInterrupt(std::function<void()> handler) override { handler(); }
};
class QuietRequest : public Request {
public:
    void onInterrupt(std::function<void()>) override {}
};

class DomainFileSystemTest : public ::testing::Test {
protected:
    DomainFileSystemTest() {
        std::filesystem::create_directories(dir.path() / "remote" / "Drive");
        std::ofstream(dir.path() / "remote" / "Drive" / "hang.bin") << "never";
        std::ofstream(dir.path() / "remote" / "Drive" / "file.txt") << "bytes";
        std::filesystem::create_directories(dir.path() / "tmp");
    }
    Inode lookup(DomainFileSystem& fs, Inode parent, const std::string& name) {
        Attributes a;
        QuietRequest request;
        EXPECT_EQ(fs.lookup(request, parent, name, a), 0) << name;
        return a.inode;
    }

    test::TempDir dir{"fs"};
    std::shared_ptr<test::FolderExtension> extension =
        std::make_shared<test::FolderExtension>(dir.path() / "remote", dir.path() / "tmp");
    ContentCache cache{dir.path() / "cache", 1 << 20};
};

TEST_F(DomainFileSystemTest, AnInterruptCancelsTheFetchAndAnswersEINTR) {
    // A time-out far beyond the test's: only the cancelled fetch can end the open.
    DomainFileSystem fs(extension, cache, {.requestTimeout = std::chrono::hours(1)});
    const Inode drive = lookup(fs, rootInode, "Drive");
    const Inode hang = lookup(fs, drive, "hang.bin");
    InterruptedRequest interrupted;
    std::uint64_t handle = 0;
    EXPECT_EQ(fs.open(interrupted, hang, O_RDONLY, handle), EINTR);

    const Inode file = lookup(fs, drive, "file.txt");
    QuietRequest quiet;
    ASSERT_EQ(fs.open(quiet, file, O_RDONLY, handle), 0);
    std::vector<char> out;
    EXPECT_EQ(fs.read(quiet, handle, 100, 1, out), 0);
    EXPECT_EQ(std::string(out.begin(), out.end()), "ytes");
    fs.release(handle);
}

TEST_F(DomainFileSystemTest, AnswersErrorsOfTheKernelsRequests) {
    DomainFileSystem fs(extension, cache, {.requestTimeout = std::chrono::milliseconds(50)});
    const Inode drive = lookup(fs, rootInode, "Drive");
    const Inode file = lookup(fs, drive, "file.txt");
    QuietRequest request;
    Attributes a;
    std::vector<DirectoryEntry> entries;
    std::uint64_t handle = 0;
    std::vector<char> out;
    EXPECT_EQ(fs.lookup(request, drive, "missing", a), ENOENT);
    EXPECT_EQ(fs.lookup(request, file, "below-a-file", a), ENOTDIR);
    EXPECT_EQ(fs.lookup(request, 999, "x", a), ENOENT);
    EXPECT_EQ(fs.getattr(request, 999, a), ENOENT);
    EXPECT_EQ(fs.readdir(request, file, entries), ENOTDIR);
    EXPECT_EQ(fs.open(request, drive, O_RDONLY, handle), EISDIR);
    EXPECT_EQ(fs.open(request, file, O_WRONLY, handle), EROFS);
    EXPECT_EQ(fs.read(request, 12345, 10, 0, out), EBADF);
    // The hung fetch ends at the time-out.
    EXPECT_EQ(fs.open(request, lookup(fs, drive, "hang.bin"), O_RDONLY, handle), EIO);
    // A folder gone from the device answers its enumerator's error.
    std::filesystem::remove_all(dir.path() / "remote" / "Drive");
    fs.containerChanged("item:Drive");
    EXPECT_EQ(fs.readdir(request, drive, entries), ENOENT);
}

}  // namespace
}  // namespace tarnwick::brastel
