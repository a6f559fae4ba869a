// brastel's parts on their own: mount names, the error → errno table, the content cache.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "brastel/ContentCache.h"
#include "brastel/Errno.h"
#include "brastel/MountPoints.h"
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

}  // namespace
}  // namespace tarnwick::brastel
