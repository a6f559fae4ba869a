// brastel's parts on their own: mount names, the error → errno table, the content cache, the
// domain registry, and one domain's file system over a folder extension.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "brastel/ContentCache.h"
#include "brastel/Daemon.h"
#include "brastel/DomainFileSystem.h"
#include "brastel/DomainRegistry.h"
#include "brastel/Errno.h"
#include "brastel/ItemTable.h"
#include "brastel/MountPoints.h"
#include "brastel/TemplateItem.h"
#include "brastel/WriteJournal.h"
#include "platform/Files.h"
#include "platform/Log.h"
#include "tests/brastel/CacheOptions.h"
#include "tests/brastel/MountHarness.h"
#include "tests/support/FolderExtension.h"
#include "tests/support/TestEnv.h"

namespace tarnwick::brastel {
namespace {

using fileprovider::FileProviderError;
using test::bytesOf;
using test::eventually;

TEST(MountName, IsOneSafeFileNameUniqueAmongTheTakenOnes) {
    // A name of more than 255 bytes is cut between characters to fit, its number included.
    const auto cjk = [](int n) {
        std::string s;
        for (int i = 0; i < n; ++i) {
            s += "\xe5\xad\x98";  // 存, three bytes
        }
        return s;
    };
    const auto accents = [](int n) {
        std::string s = ".";
        for (int i = 0; i < n; ++i) {
            s += "\xcc\x81";  // U+0301, combining acute accent
        }
        return s;
    };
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
        {cjk(86), {}, cjk(85)},
        {cjk(86), {cjk(85)}, cjk(84) + " 2"},
        {"x" + cjk(85), {}, "x" + cjk(84)},
        {std::string(300, 'n'), {std::string(255, 'n')}, std::string(253, 'n') + " 2"},
        // "." and one character of 301 bytes (a dot under 150 accents): cut to ".".
        {"." + accents(150), {}, "Device"},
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
    ContentCache cache(dir.path() / "c", test::cacheOptions(1000));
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
    ContentCache cache(dir.path() / "c", test::cacheOptions(10));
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

TEST_F(ContentCacheTest, AFilePutPinnedStaysUntilUnpinnedThoughItIsOverTheLimit) {
    // A fetch's readers hold its file from the moment it is put.
    ContentCache cache(dir.path() / "c", test::cacheOptions(4));
    cache.put("big", "v", fetched("more than four"), 1);
    const auto fd = cache.openPinned("big", "v");
    ASSERT_TRUE(fd);
    EXPECT_EQ(readAll(*fd), "more than four");
    cache.unpin("big");
    EXPECT_EQ(cache.bytes(), 14);
    cache.unpin("big");
    EXPECT_FALSE(cache.openPinned("big", "v"));
    EXPECT_EQ(cache.bytes(), 0);
}

TEST_F(ContentCacheTest, KeepsTheReserveOfItsDiskFree) {
    std::int64_t free = 250;
    ContentCache cache(dir.path() / "c",
                       {.limitBytes = 1000,
                        .reserveBytes = 100,
                        .freeBytes = [&](const std::filesystem::path&) { return free; }});
    cache.put("a", "v", fetched(std::string(100, 'a')));
    free -= 100;
    cache.put("b", "v", fetched(std::string(100, 'b')));
    EXPECT_EQ(cache.bytes(), 200);
    // The disk fills from elsewhere: its reserve takes what the setting would allow.
    free = 50;
    cache.put("c", "v", fetched(std::string(100, 'c')));
    EXPECT_FALSE(cache.openPinned("a", "v"));
    EXPECT_EQ(cache.bytes(), 200);
    // Room for a fetch of 120 bytes before it is written: b goes, c is open and stays.
    const auto c = cache.openPinned("c", "v");
    ASSERT_TRUE(c);
    cache.makeRoom(120);
    EXPECT_FALSE(cache.openPinned("b", "v"));
    EXPECT_EQ(readAll(*c), std::string(64, 'c'));  // its first 64 bytes
    EXPECT_EQ(cache.bytes(), 100);
}

TEST_F(ContentCacheTest, StartsEmptyAndPrivate) {
    const auto folder = dir.path() / "c";
    std::filesystem::create_directories(folder);
    ::chmod(folder.c_str(), 0700);
    std::ofstream(folder / "left-over") << "old";
    ContentCache cache(folder, test::cacheOptions(10));
    EXPECT_TRUE(std::filesystem::is_empty(folder));
    ::chmod(folder.c_str(), 0755);
    EXPECT_THROW(ContentCache(folder, test::cacheOptions(10)), std::exception);
}

TEST(DaemonOptions, TheCommandLineSetsTheCachesLimitAndReserveAndTheIdentifiersGathering) {
    struct Case {
        std::vector<std::string> args;
        std::int64_t limit;
        std::int64_t reserve;
        std::chrono::milliseconds gather{1000};
    };
    const std::vector<Case> cases{
        {{}, std::int64_t{4} << 30, std::int64_t{1} << 30},
        {{"--cache-limit", "1000", "--cache-reserve", "0"}, 1000, 0},
        {{"--cache-reserve", "4096"}, std::int64_t{4} << 30, 4096},
        {{"--identifier-gather-ms", "600000"},
         std::int64_t{4} << 30,
         std::int64_t{1} << 30,
         std::chrono::minutes(10)},
    };
    const auto parse = [](std::vector<std::string> args) {
        args.insert(args.begin(), "brastel");
        std::vector<char*> argv;
        for (auto& a : args) {
            argv.push_back(a.data());
        }
        return daemonOptionsFromArguments(static_cast<int>(argv.size()), argv.data());
    };
    for (const auto& c : cases) {
        const auto options = parse(c.args);
        EXPECT_EQ(options.cacheLimitBytes, c.limit) << testing::PrintToString(c.args);
        EXPECT_EQ(options.cacheReserveBytes, c.reserve) << testing::PrintToString(c.args);
        EXPECT_EQ(options.identifierGather, c.gather) << testing::PrintToString(c.args);
    }
    for (const std::vector<std::string>& bad : {std::vector<std::string>{"--cache-reserve", "-1"},
                                                {"--cache-reserve", "1 GiB"},
                                                {"--cache-limit", "0"},
                                                {"--identifier-gather-ms", "0"}}) {
        EXPECT_THROW(parse(bad), std::invalid_argument) << testing::PrintToString(bad);
    }
}

// A lookup takes one child of a folder, never a copy of the whole listing.
TEST(ItemTable, ALookupTakesTheChildWithoutTheFoldersListing) {
    ItemTable table;
    const TemplateItem drive({.identifier = "drive",
                              .parent = std::string(fileprovider::rootContainerItemIdentifier),
                              .filename = "Drive",
                              .folder = true});
    const auto folder = table.addChild(rootInode, drive, false);
    ASSERT_TRUE(folder);
    std::vector<fileprovider::ItemPtr> items;
    for (int i = 0; i < 3; ++i) {
        items.push_back(std::make_shared<TemplateItem>(
            TemplateItem::Fields{.identifier = "f" + std::to_string(i),
                                 .parent = "drive",
                                 .filename = "f" + std::to_string(i) + ".txt"}));
    }
    ASSERT_TRUE(table.setChildren(*folder, items));
    EXPECT_EQ(table.record(*folder)->children.size(), 3u);
    const auto item = table.item(*folder);
    ASSERT_TRUE(item);
    EXPECT_TRUE(item->children.empty());
    EXPECT_TRUE(item->listed);
    EXPECT_EQ(item->identifier, "drive");
    const auto child = table.child(*folder, "f1.txt");
    ASSERT_TRUE(child);
    EXPECT_EQ(child->identifier, "f1");
    EXPECT_EQ(child->parent, *folder);
    EXPECT_FALSE(table.child(*folder, "missing.txt"));
    EXPECT_FALSE(table.child(12345, "f1.txt"));
    EXPECT_FALSE(table.item(12345));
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
    ContentCache cache{dir.path() / "cache", test::cacheOptions(1 << 20)};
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

// A folder extension on a small disk that the content cache shares: a fetch fails with ENOSPC
// when the file and what the cache's folder holds would not fit.
class SmallDiskExtension : public test::FolderExtension {
public:
    SmallDiskExtension(std::filesystem::path folder, std::filesystem::path temporaryFolder,
                       std::filesystem::path cacheFolder, std::int64_t capacity)
        : FolderExtension(folder, std::move(temporaryFolder)),
          folder_(std::move(folder)),
          cacheFolder_(std::move(cacheFolder)),
          capacity_(capacity) {}

    fileprovider::ProgressPtr fetchContents(const fileprovider::ItemIdentifier& identifier,
                                            const std::optional<fileprovider::ItemVersion>& version,
                                            FetchHandler completion,
                                            FetchProgressHandler written) override {
        std::int64_t used = 0;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(cacheFolder_)) {
            used += entry.is_regular_file() ? static_cast<std::int64_t>(entry.file_size()) : 0;
        }
        const auto path = pathOf(identifier);
        if (path && used + static_cast<std::int64_t>(std::filesystem::file_size(folder_ / *path)) >
                        capacity_) {
            completion(std::nullopt, nullptr, FileProviderError::posix(ENOSPC));
            return fileprovider::Progress::withTotalUnitCount(1);
        }
        return FolderExtension::fetchContents(identifier, version, std::move(completion),
                                              std::move(written));
    }

private:
    std::filesystem::path folder_;
    std::filesystem::path cacheFolder_;
    std::int64_t capacity_;
};

TEST_F(DomainFileSystemTest, AFullCacheDiskGivesUpTheFilesNotOpenAndFetchesAgain) {
    std::ofstream(dir.path() / "remote" / "Drive" / "a.bin") << std::string(600, 'a');
    std::ofstream(dir.path() / "remote" / "Drive" / "b.bin") << std::string(600, 'b');
    DomainFileSystem fs(std::make_shared<SmallDiskExtension>(
                            dir.path() / "remote", dir.path() / "tmp", dir.path() / "cache", 1000),
                        cache, {.requestTimeout = std::chrono::seconds(30)});
    const Inode drive = lookup(fs, rootInode, "Drive");
    QuietRequest request;
    const auto readWhole = [&](Inode inode, std::uint64_t& handle) -> std::optional<std::string> {
        if (fs.open(request, inode, O_RDONLY, handle) != 0) {
            return std::nullopt;
        }
        std::vector<char> out;
        if (fs.read(request, handle, 4096, 0, out) != 0) {
            return std::nullopt;
        }
        return std::string(out.begin(), out.end());
    };
    std::uint64_t a = 0;
    EXPECT_EQ(readWhole(lookup(fs, drive, "a.bin"), a), std::string(600, 'a'));
    fs.release(a);
    EXPECT_EQ(cache.bytes(), 600);

    // a.bin is closed: it gives way.
    platform::LogCapture log;
    std::uint64_t b = 0;
    EXPECT_EQ(readWhole(lookup(fs, drive, "b.bin"), b), std::string(600, 'b'));
    EXPECT_TRUE(log.contains("the content cache's disk is full"));
    EXPECT_EQ(cache.bytes(), 600);

    // b.bin is open: nothing may go, and the open says why.
    std::uint64_t again = 0;
    EXPECT_EQ(fs.open(request, lookup(fs, drive, "a.bin"), O_RDONLY, again), ENOSPC);
    fs.release(b);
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

// A journal's entries as a sender saw them.
struct Seen {
    std::uint64_t serial;
    std::string key;
    bool replayed;
    friend bool operator==(const Seen&, const Seen&) = default;
};

JournalEntry entryOf(WriteJournal& journal, const std::string& key, const std::string& bytes) {
    JournalEntry e;
    e.kind = JournalEntry::Kind::modify;
    e.key = key;
    e.identifier = key;
    e.contents = journal.newContentsFile().path;
    std::ofstream(e.contents, std::ios::binary) << bytes;
    return e;
}

// A namespace change: a move to `parent`/`name` from `from`, or a removal from `from`.
JournalEntry changeOf(JournalEntry::Kind kind, const std::string& key, const std::string& parent,
                      const std::string& name, const std::string& from = "") {
    JournalEntry e;
    e.kind = kind;
    e.key = key;
    e.parent = parent;
    e.name = name;
    e.from = from;
    return e;
}

// A file made through the mount, its name for its bytes.
JournalEntry creationOf(WriteJournal& journal, const std::string& key, const std::string& parent,
                        const std::string& name) {
    auto e = entryOf(journal, key, name);
    e.kind = JournalEntry::Kind::create;
    e.identifier.clear();
    e.parent = parent;
    e.name = name;
    return e;
}

TEST(WriteJournal, ReplaysItsRecordsInOrderAndSkipsThoseALaterOneReplaces) {
    test::TempDir dir("journal");
    const auto folder = dir.path() / "journal";
    std::uint64_t last = 0;
    {
        WriteJournal journal({.folder = folder});
        journal.commit(entryOf(journal, "item:a", "a1"));
        journal.commit(entryOf(journal, "item:b", "b1"));
        last = journal.commit(entryOf(journal, "item:a", "a2"));
        // A copy never committed (its file was still open).
        journal.newContentsFile();
    }
    WriteJournal journal({.folder = folder});
    std::mutex mutex;
    std::vector<Seen> seen;
    std::vector<std::string> bytes;
    journal.start([&](const JournalEntry& e, int&) {
        std::lock_guard lock(mutex);
        seen.push_back({e.serial, e.key, e.replayed});
        bytes.push_back(platform::readFile(e.contents));
        return SendOutcome::sent;
    });
    QuietRequest request;
    EXPECT_EQ(journal.waitSent(request, last, std::chrono::minutes(1)), 0);
    std::lock_guard lock(mutex);
    EXPECT_EQ(seen, (std::vector<Seen>{{2, "item:b", true}, {3, "item:a", true}}));
    EXPECT_EQ(bytes, (std::vector<std::string>{"b1", "a2"}));
    EXPECT_TRUE(std::filesystem::is_empty(folder));
    EXPECT_EQ(std::filesystem::status(folder).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
}

// What the sender is handed, read back after a restart: a write is skipped only for a write of
// the same file after it, a move never; a creation goes with the moves after it unless one would
// jump a change in its target folder; a creation whose file goes later reaches no device.
TEST(WriteJournal, SendsMovesAndRemovalsInOrderWithTheWritesOfTheirFiles) {
    using Kind = JournalEntry::Kind;
    struct Sent {
        std::string key;
        Kind kind;
        std::string name;  // the place a creation or move takes
        std::size_t carried = 0;
        bool operator==(const Sent&) const = default;
    };
    struct Case {
        const char* what;
        std::function<void(WriteJournal&)> commit;
        std::vector<Sent> sent;
    };
    const std::vector<Case> cases{
        {"a write, a move, a write: all three",
         [&](WriteJournal& j) {
             j.commit(entryOf(j, "item:a", "a1"));
             j.commit(changeOf(Kind::move, "item:a", "item:d", "b", "item:d"));
             j.commit(entryOf(j, "item:a", "a2"));
         },
         {{"item:a", Kind::modify, ""}, {"item:a", Kind::move, "b"}, {"item:a", Kind::modify, ""}}},
        {"a creation and its moves: one creation at the last place",
         [&](WriteJournal& j) {
             j.commit(creationOf(j, "made-here:1", "item:d", "x.tmp"));
             j.commit(changeOf(Kind::move, "made-here:1", "item:d", "y.tmp", "item:d"));
             j.commit(changeOf(Kind::move, "made-here:1", "item:e", "x", "item:d"));
         },
         {{"made-here:1", Kind::create, "x", 2}}},
        {"a creation, the removal of the file its move replaces, the move: in that order",
         [&](WriteJournal& j) {
             j.commit(creationOf(j, "made-here:1", "item:d", "x.tmp"));
             j.commit(changeOf(Kind::remove, "item:d/x", "", "", "item:d"));
             j.commit(changeOf(Kind::move, "made-here:1", "item:d", "x", "item:d"));
         },
         {{"made-here:1", Kind::create, "x.tmp"},
          {"item:d/x", Kind::remove, ""},
          {"made-here:1", Kind::move, "x"}}},
        {"a creation removed later: only the removal",
         [&](WriteJournal& j) {
             j.commit(creationOf(j, "made-here:1", "item:d", "x.tmp"));
             j.commit(changeOf(Kind::remove, "made-here:1", "", "", "item:d"));
         },
         {{"made-here:1", Kind::remove, ""}}},
        {"a folder made, a file made in it, the folder removed: the folder is made first",
         [&](WriteJournal& j) {
             auto folder = changeOf(Kind::create, "made-here:f", "item:d", "f");
             folder.folder = true;
             j.commit(folder);
             j.commit(creationOf(j, "made-here:1", "made-here:f", "x"));
             j.commit(changeOf(Kind::remove, "made-here:1", "", "", "made-here:f"));
             j.commit(changeOf(Kind::remove, "made-here:f", "", "", "item:d"));
         },
         {{"made-here:f", Kind::create, "f"},
          {"made-here:1", Kind::remove, ""},
          {"made-here:f", Kind::remove, ""}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir dir("journal");
        const auto folder = dir.path() / "journal";
        {
            WriteJournal journal({.folder = folder});
            c.commit(journal);
        }
        WriteJournal journal({.folder = folder});
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<Sent> sent;
        journal.start(
            [&](const JournalEntry& e, int&) {
                std::lock_guard lock(mutex);
                sent.push_back({e.key, e.kind, e.name, e.carried.size()});
                return SendOutcome::sent;
            },
            [&](const JournalEntry&) {
                std::lock_guard lock(mutex);
                changed.notify_all();
            });
        // Each entry leaves the folder before the host is told.
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return std::filesystem::is_empty(folder); });
        EXPECT_EQ(sent, c.sent);
    }
}

// With several senders, entries of different files go at once; an entry of a file whose earlier
// one is being sent, or made in a folder whose creation is, waits for it.
TEST(WriteJournal, SendsSeveralFilesAtOnceAndEachFilesEntriesInOrder) {
    using Kind = JournalEntry::Kind;
    test::TempDir dir("journal");
    const auto folder = dir.path() / "journal";
    {
        WriteJournal journal({.folder = folder});
        journal.commit(entryOf(journal, "item:a", "a1"));
        journal.commit(entryOf(journal, "item:b", "b1"));
        JournalEntry move;
        move.kind = Kind::move;
        move.key = "item:a";
        move.parent = move.from = "item:d";
        move.name = "a-moved";
        journal.commit(move);
        JournalEntry made;
        made.kind = Kind::create;
        made.folder = true;
        made.key = "made-here:f";
        made.parent = "item:other";
        made.name = "f";
        journal.commit(made);
        auto inside = entryOf(journal, "made-here:c", "c1");
        inside.kind = Kind::create;
        inside.parent = "made-here:f";
        inside.name = "c";
        journal.commit(inside);
    }
    WriteJournal journal({.folder = folder, .senders = 3});
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> arrived;
    std::set<std::string> released;
    const auto nameOf = [](const JournalEntry& e) {
        return e.kind == Kind::move ? "a-moved" : e.folder ? "f" : platform::readFile(e.contents);
    };
    journal.start(
        [&](const JournalEntry& e, int&) {
            const auto name = nameOf(e);
            std::unique_lock lock(mutex);
            arrived.push_back(name);
            changed.notify_all();
            changed.wait(lock, [&] { return released.contains(name); });
            return SendOutcome::sent;
        },
        [&](const JournalEntry&) {
            // Each entry leaves the folder before the host is told.
            std::lock_guard lock(mutex);
            changed.notify_all();
        });
    const auto release = [&](const std::string& name, std::size_t thenArrived) {
        std::unique_lock lock(mutex);
        released.insert(name);
        changed.notify_all();
        changed.wait(lock, [&] { return arrived.size() >= thenArrived; });
        return std::set<std::string>(arrived.begin(), arrived.end());
    };
    // Three at once: neither the move (behind a1) nor c (behind its folder) is among them.
    EXPECT_EQ(release("", 3), (std::set<std::string>{"a1", "b1", "f"}));
    EXPECT_EQ(release("a1", 4), (std::set<std::string>{"a1", "a-moved", "b1", "f"}));
    EXPECT_EQ(release("f", 5), (std::set<std::string>{"a1", "a-moved", "b1", "c1", "f"}));
    for (const auto* name : {"a-moved", "b1", "c1"}) {
        release(name, 5);
    }
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return std::filesystem::is_empty(folder); });
}

// As many entries go at once as there are senders, unless one waits: creations of other names
// in one folder go side by side; an entry taking a name that an earlier one frees in its folder
// (letters' cases aside), and a folder's removal, wait for what frees the name or leaves the
// folder.
TEST(WriteJournal, TakesANameAfterItsFreeingAndRemovesAFolderAfterWhatLeavesIt) {
    using Kind = JournalEntry::Kind;
    const auto moved = [](const std::string& key, const std::string& fromPath,
                          const std::string& to) {
        auto e = changeOf(Kind::move, key, "item:d", to, "item:d");
        e.fromPath = fromPath;
        return e;
    };
    const auto removed = [](const std::string& key, const std::string& from,
                            const std::string& path, bool folder = false) {
        auto e = changeOf(Kind::remove, key, "", "", from);
        e.path = path;
        e.folder = folder;
        return e;
    };
    struct Step {
        std::string release;  // none: the first entries
        std::set<std::string> arrived;
    };
    struct Case {
        const char* what;
        int senders;
        std::function<void(WriteJournal&)> commit;
        std::vector<Step> steps;
    };
    const std::vector<Case> cases{
        {"rsync's temporary files, each renamed: both go at once",
         2,
         [&](WriteJournal& j) {
             j.commit(creationOf(j, "made-here:1", "item:d", ".a.Xq1"));
             j.commit(moved("made-here:1", "/d/.a.Xq1", "a"));
             j.commit(creationOf(j, "made-here:2", "item:d", ".b.Xq2"));
             j.commit(moved("made-here:2", "/d/.b.Xq2", "b"));
         },
         {{"", {"create made-here:1", "create made-here:2"}}}},
        {"a creation under the name a move frees waits for the move",
         2,
         [&](WriteJournal& j) {
             j.commit(moved("item:x", "/d/x", "y"));
             j.commit(creationOf(j, "made-here:1", "item:d", "x"));
             j.commit(entryOf(j, "item:z", "z"));
         },
         {{"", {"move item:x", "modify item:z"}},
          {"move item:x", {"move item:x", "modify item:z", "create made-here:1"}}}},
        {"a creation under a removed name of other cases waits for the removal",
         2,
         [&](WriteJournal& j) {
             j.commit(removed("item:r", "item:d", "/d/README"));
             j.commit(creationOf(j, "made-here:1", "item:d", "readme"));
             j.commit(entryOf(j, "item:z", "z"));
         },
         {{"", {"remove item:r", "modify item:z"}},
          {"remove item:r", {"remove item:r", "modify item:z", "create made-here:1"}}}},
        {"a folder's removal waits for the move out of it into another folder",
         2,
         [&](WriteJournal& j) {
             auto out = changeOf(Kind::move, "item:a", "item:e", "a", "item:f");
             out.fromPath = "/d/f/a";
             j.commit(out);
             j.commit(removed("item:f", "item:d", "/d/f", true));
             j.commit(entryOf(j, "item:z", "z"));
         },
         {{"", {"move item:a", "modify item:z"}},
          {"move item:a", {"move item:a", "modify item:z", "remove item:f"}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir dir("journal");
        const auto folder = dir.path() / "journal";
        WriteJournal journal({.folder = folder, .senders = c.senders});
        c.commit(journal);
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<std::string> arrived;
        std::set<std::string> released;
        bool all = false;
        journal.start(
            [&](const JournalEntry& e, int&) {
                const auto label = std::string(e.kind == Kind::create   ? "create "
                                               : e.kind == Kind::move   ? "move "
                                               : e.kind == Kind::remove ? "remove "
                                                                        : "modify ") +
                                   e.key;
                std::unique_lock lock(mutex);
                arrived.push_back(label);
                changed.notify_all();
                changed.wait(lock, [&] { return all || released.contains(label); });
                return SendOutcome::sent;
            },
            [&](const JournalEntry&) {
                std::lock_guard lock(mutex);
                changed.notify_all();
            });
        for (const auto& step : c.steps) {
            std::unique_lock lock(mutex);
            released.insert(step.release);
            changed.notify_all();
            // Every sender busy: nothing else can arrive before the check, and an entry the
            // senders passed over waits.
            EXPECT_TRUE(changed.wait_for(lock, std::chrono::minutes(1),
                                         [&] { return arrived.size() >= step.arrived.size(); }))
                << "released " << step.release;
            EXPECT_EQ(std::set<std::string>(arrived.begin(), arrived.end()), step.arrived);
        }
        std::unique_lock lock(mutex);
        all = true;
        changed.notify_all();
        EXPECT_TRUE(changed.wait_for(lock, std::chrono::minutes(1),
                                     [&] { return std::filesystem::is_empty(folder); }));
    }
}

// The names in the folder, sorted.
std::vector<std::string> namesIn(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::ranges::sort(names);
    return names;
}

void unreadableRecordKeepsItsCopy(const std::function<std::string(const std::string&)>& damage) {
    test::TempDir dir("journal");
    const auto folder = dir.path() / "journal";
    std::filesystem::path unnamed;
    {
        WriteJournal journal({.folder = folder});
        // An empty creation, then the file's bytes, whose record is damaged below.
        auto created = entryOf(journal, "made-here:a", "");
        created.kind = JournalEntry::Kind::create;
        journal.commit(created);
        const auto written = journal.commit(entryOf(journal, "made-here:a", "the bytes"));
        const auto record = folder / ("0000000000000000000" + std::to_string(written) + ".json");
        const auto text = damage(*bytesOf(record));
        std::ofstream(record, std::ios::binary | std::ios::trunc) << text;
    }
    for (const auto& name : namesIn(folder)) {
        if (name.ends_with(".data") &&
            bytesOf(folder / name) == std::optional<std::string>("the bytes")) {
            unnamed = folder / name;
        }
    }
    ASSERT_FALSE(unnamed.empty());
    WriteJournal journal({.folder = folder});
    std::mutex mutex;
    std::condition_variable changed;
    int retired = 0;
    journal.start([&](const JournalEntry&, int&) { return SendOutcome::sent; },
                  [&](const JournalEntry&) {
                      std::lock_guard lock(mutex);
                      ++retired;
                      changed.notify_all();
                  });
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return retired == 1; });
    // The bytes the damaged record named stay beside it.
    const auto left = namesIn(folder);
    ASSERT_EQ(left.size(), 2u) << ::testing::PrintToString(left);
    EXPECT_TRUE(left[0].starts_with("00000000000000000002.json.corrupt-")) << left[0];
    EXPECT_TRUE(left[1].starts_with(unnamed.filename().string() + ".corrupt-")) << left[1];
    EXPECT_EQ(bytesOf(folder / left[1]), std::optional<std::string>("the bytes"));
}

// A record is written under its own name in one write: a crash while it was written leaves it
// empty or cut, which reads as no record, as one damaged otherwise does.
TEST(WriteJournal, KeepsEveryUnnamedCopyAsideWhileARecordCannotBeRead) {
    const std::vector<std::pair<std::string, std::function<std::string(const std::string&)>>>
        damages = {
            {"not JSON", [](const std::string&) { return std::string("not json"); }},
            {"empty", [](const std::string&) { return std::string(); }},
            {"cut", [](const std::string& text) { return text.substr(0, text.size() / 2); }},
        };
    for (const auto& [what, damage] : damages) {
        SCOPED_TRACE(what);
        unreadableRecordKeepsItsCopy(damage);
    }
}

// The machine stopped before the kernel wrote a commit's bytes to disk: the record read back
// names more than its contents hold. They are never sent over the device's file; both stay.
TEST(WriteJournal, KeepsARecordAsideWhoseContentsDidNotReachTheDiskWhole) {
    test::TempDir dir("journal");
    const auto folder = dir.path() / "journal";
    std::filesystem::path contents;
    {
        WriteJournal journal({.folder = folder});
        auto e = entryOf(journal, "item:a", "the whole text");
        contents = e.contents;
        journal.commit(e);
        journal.commit(entryOf(journal, "item:b", "b1"));
    }
    std::filesystem::resize_file(contents, 4);
    WriteJournal journal({.folder = folder});
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> sent;
    journal.start(
        [&](const JournalEntry& e, int&) {
            std::lock_guard lock(mutex);
            sent.push_back(e.key);
            return SendOutcome::sent;
        },
        [&](const JournalEntry&) {
            std::lock_guard lock(mutex);
            changed.notify_all();
        });
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return namesIn(folder).size() == 2; });
    EXPECT_EQ(sent, std::vector<std::string>{"item:b"});
    const auto left = namesIn(folder);
    EXPECT_TRUE(left[0].starts_with("00000000000000000001.json.corrupt-")) << left[0];
    EXPECT_TRUE(left[1].starts_with(contents.filename().string() + ".corrupt-")) << left[1];
    EXPECT_EQ(bytesOf(folder / left[1]), std::optional<std::string>("the "));
}

TEST(WriteJournal, KnowsARecordByTheSerialOfItsFileName) {
    test::TempDir dir("journal");
    const auto folder = dir.path() / "journal";
    {
        WriteJournal journal({.folder = folder});
        journal.commit(entryOf(journal, "item:a", "a"));
    }
    // A record whose own serial disagrees with its name, written before places were kept.
    const auto record = folder / "00000000000000000001.json";
    auto json = nlohmann::json::parse(platform::readFile(record));
    json["serial"] = 7;
    json.erase("drive");
    json.erase("path");
    std::ofstream(record, std::ios::trunc) << json.dump();

    WriteJournal journal({.folder = folder});
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::uint64_t> retired;
    journal.start([&](const JournalEntry&, int&) { return SendOutcome::sent; },
                  [&](const JournalEntry& e) {
                      std::lock_guard lock(mutex);
                      retired.push_back(e.serial);
                      changed.notify_all();
                  });
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return !retired.empty(); });
    EXPECT_EQ(retired, std::vector<std::uint64_t>{1});
    EXPECT_EQ(namesIn(folder), std::vector<std::string>{});
}

TEST(WriteJournal, AFileTheDeviceKeepsRefusingHoldsBackNoOtherFile) {
    test::TempDir dir("journal");
    // A retry far beyond the test's: the other files go first.
    WriteJournal journal({.folder = dir.path() / "journal", .retryDelay = std::chrono::hours(1)});
    const auto stuck = journal.commit(entryOf(journal, "item:away", "a"));
    const auto behind = journal.commit(entryOf(journal, "item:away", "a2"));
    const auto other = journal.commit(entryOf(journal, "item:b", "b"));
    std::mutex mutex;
    std::vector<std::uint64_t> sent;
    journal.start([&](const JournalEntry& e, int&) {
        std::lock_guard lock(mutex);
        sent.push_back(e.serial);
        return e.key == "item:away" ? SendOutcome::retryLater : SendOutcome::sent;
    });
    QuietRequest quiet;
    EXPECT_EQ(journal.waitSent(quiet, other, std::chrono::minutes(1)), 0);
    EXPECT_TRUE(journal.hasQueued("item:away"));
    std::lock_guard lock(mutex);
    // The first entry of the refused file was replaced by the later one, which waits.
    EXPECT_EQ(sent, (std::vector<std::uint64_t>{behind, other}));
    (void)stuck;
}

// Several senders wait for the end of the same hold; the first to wake sends the file again
// (the device keeps refusing it a while) while the others are still waiting for that end.
TEST(WriteJournal, SendersWaitingForTheSameHoldGoOnWhenOneOfThemTakesTheFile) {
    test::TempDir dir("journal");
    WriteJournal journal({.folder = dir.path() / "journal",
                          .retryDelay = std::chrono::milliseconds(2),
                          .senders = 4});
    const auto away = journal.commit(entryOf(journal, "item:away", "a"));
    std::atomic<int> refusals = 0;
    journal.start([&](const JournalEntry&, int&) {
        return ++refusals <= 100 ? SendOutcome::retryLater : SendOutcome::sent;
    });
    QuietRequest quiet;
    EXPECT_EQ(journal.waitSent(quiet, away, std::chrono::minutes(1)), 0);
    EXPECT_EQ(refusals.load(), 101);
}

TEST(WriteJournal, AnswersWaitersWithEachEntrysOutcome) {
    test::TempDir dir("journal");
    WriteJournal journal(
        {.folder = dir.path() / "journal", .retryDelay = std::chrono::milliseconds(1)});
    const auto first = journal.commit(entryOf(journal, "item:a", "a"));
    InterruptedRequest interrupted;
    QuietRequest quiet;
    // Not sent yet: an interrupt gives EINTR, the time-out EIO; the entry stays queued.
    EXPECT_EQ(journal.waitSent(interrupted, first, std::chrono::minutes(1)), EINTR);
    EXPECT_EQ(journal.waitSent(quiet, first, std::chrono::milliseconds(1)), EIO);
    EXPECT_TRUE(journal.hasQueued("item:a"));
    const auto second = journal.commit(entryOf(journal, "item:b", "b"));
    const auto third = journal.commit(entryOf(journal, "item:c", "c"));

    std::mutex mutex;
    std::vector<std::uint64_t> sent;
    int attempts = 0;
    journal.start([&](const JournalEntry& e, int& errnoValue) {
        std::lock_guard lock(mutex);
        sent.push_back(e.serial);
        if (e.key == "item:a" && ++attempts == 1) {
            return SendOutcome::retryLater;  // the device was away
        }
        if (e.key == "item:c") {
            errnoValue = ENOENT;
            return SendOutcome::dropped;
        }
        return SendOutcome::sent;
    });
    EXPECT_EQ(journal.waitSent(quiet, third, std::chrono::minutes(1)), ENOENT);
    EXPECT_EQ(journal.waitSent(quiet, second, std::chrono::minutes(1)), 0);
    EXPECT_EQ(journal.waitSent(quiet, first, std::chrono::minutes(1)), 0);
    EXPECT_FALSE(journal.hasQueued("item:a"));
    std::lock_guard lock(mutex);
    // The other files went on while the first waited for its retry.
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[0], first);
    EXPECT_EQ(std::ranges::count(sent, first), 2);
    std::erase(sent, first);
    EXPECT_EQ(sent, (std::vector<std::uint64_t>{second, third}));
}

TEST(WriteJournal, TellsTheHostOfAnEntryOnlyOnceItHasLeftTheJournal) {
    test::TempDir dir("journal");
    const auto folder = dir.path() / "journal";
    WriteJournal journal({.folder = folder});
    // What the host finds when told of an entry: the entry's contents, the records left (the
    // later entries'), the entry's waiters' answer, and whether its file has entries queued.
    struct Retired {
        std::uint64_t serial;
        bool contentsLeft;
        int recordsLeft;
        int answer;
        bool queued;
        bool operator==(const Retired&) const = default;
    };
    const auto replaced = journal.commit(entryOf(journal, "item:a", "a1"));
    const auto refused = journal.commit(entryOf(journal, "item:b", "b"));
    const auto sent = journal.commit(entryOf(journal, "item:a", "a2"));
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Retired> retired;
    journal.start(
        [&](const JournalEntry& e, int& errnoValue) {
            if (e.key == "item:b") {
                errnoValue = ENOSPC;
                return SendOutcome::dropped;
            }
            return SendOutcome::sent;
        },
        [&](const JournalEntry& e) {
            int records = 0;
            for (const auto& file : std::filesystem::directory_iterator(folder)) {
                records += file.path().extension() == ".json" ? 1 : 0;
            }
            QuietRequest quiet;
            // A waiter finds the entry finished at once: no time to wait.
            const int answer = journal.waitSent(quiet, e.serial, std::chrono::milliseconds(0));
            const Retired r{e.serial, std::filesystem::exists(e.contents), records, answer,
                            journal.hasQueued(e.key)};
            std::lock_guard lock(mutex);
            retired.push_back(r);
            changed.notify_all();
        });
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return retired.size() == 3; });
    EXPECT_EQ(retired, (std::vector<Retired>{{replaced, false, 2, 0, true},
                                             {refused, false, 1, ENOSPC, false},
                                             {sent, false, 0, 0, false}}));
}

// A folder extension whose creations and changes wait at a gate while it is closed, recording
// each one as it arrives.
class GatedExtension : public test::FolderExtension {
public:
    using FolderExtension::FolderExtension;

    struct Call {
        std::string what;  // "create" or "modify"
        std::string name;
        std::string base;
        std::uint32_t options = 0;
        std::filesystem::path contents;
    };

    fileprovider::ProgressPtr createItem(const fileprovider::Item& itemTemplate,
                                         std::uint32_t fields,
                                         const std::optional<std::filesystem::path>& contents,
                                         std::uint32_t options, ChangeHandler completion) override {
        record({"create", itemTemplate.filename(), "", options, contents.value_or("")});
        auto copy = std::make_shared<TemplateItem>(TemplateItem::Fields{
            .identifier = itemTemplate.itemIdentifier(),
            .parent = itemTemplate.parentItemIdentifier(),
            .filename = itemTemplate.filename(),
            .folder = itemTemplate.contentType() == fileprovider::folderContentType});
        return gated(completion, [=, this](ChangeHandler done) {
            FolderExtension::createItem(*copy, fields, contents, options, std::move(done));
        });
    }
    fileprovider::ProgressPtr modifyItem(const fileprovider::Item& item,
                                         const fileprovider::ItemVersion& baseVersion,
                                         std::uint32_t fields,
                                         const std::optional<std::filesystem::path>& contents,
                                         std::uint32_t options, ChangeHandler completion) override {
        record({"modify", item.filename(), baseVersion.contentVersion, options,
                contents.value_or("")});
        auto copy = std::make_shared<TemplateItem>(
            TemplateItem::Fields{.identifier = item.itemIdentifier(),
                                 .parent = item.parentItemIdentifier(),
                                 .filename = item.filename()});
        return gated(completion, [=, this](ChangeHandler done) {
            FolderExtension::modifyItem(*copy, baseVersion, fields, contents, options,
                                        std::move(done));
        });
    }

    void close() {
        std::lock_guard lock(mutex_);
        open_ = false;
    }
    void open() {
        std::vector<std::function<void()>> waiting;
        {
            std::lock_guard lock(mutex_);
            open_ = true;
            waiting.swap(waiting_);
        }
        for (auto& run : waiting) {
            run();
        }
    }
    // Waits until that many calls have been answered (cancelled ones too).
    void answered(std::size_t atLeast) {
        std::unique_lock lock(mutex_);
        arrived_.wait(lock, [&] { return answered_ >= atLeast; });
    }
    // Waits until that many calls have arrived; answers them.
    std::vector<Call> calls(std::size_t atLeast) {
        std::unique_lock lock(mutex_);
        arrived_.wait(lock, [&] { return calls_.size() >= atLeast; });
        return calls_;
    }

private:
    void record(Call call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
        arrived_.notify_all();
    }
    fileprovider::ProgressPtr gated(ChangeHandler completion,
                                    std::function<void(ChangeHandler)> call) {
        auto progress = fileprovider::Progress::withTotalUnitCount(100);
        auto once = std::make_shared<std::atomic<bool>>(false);
        ChangeHandler done = [this, completion, once](fileprovider::ItemPtr item,
                                                      std::uint32_t fields, bool fetch,
                                                      std::optional<FileProviderError> error) {
            if (!once->exchange(true)) {
                completion(std::move(item), fields, fetch, std::move(error));
                std::lock_guard lock(mutex_);
                ++answered_;
                arrived_.notify_all();
            }
        };
        progress->setCancellationHandler(
            [done] { done(nullptr, 0, false, FileProviderError::userCancelled()); });
        std::unique_lock lock(mutex_);
        if (open_) {
            lock.unlock();
            call(done);
        } else {
            // A call cancelled while it waited never runs.
            waiting_.push_back([call, done, once] {
                if (!once->load()) {
                    call(done);
                }
            });
        }
        return progress;
    }

    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<Call> calls_;
    std::vector<std::function<void()>> waiting_;
    bool open_ = true;
    std::size_t answered_ = 0;
};

class DomainFileSystemWriteTest : public DomainFileSystemTest {
protected:
    std::shared_ptr<GatedExtension> gated =
        std::make_shared<GatedExtension>(dir.path() / "remote", dir.path() / "tmp");
    // One send at a time: the device's calls come in the order the entries were made.
    DomainFileSystem::Options options{.requestTimeout = std::chrono::minutes(1),
                                      .journalFolder = dir.path() / "journal",
                                      .retryDelay = std::chrono::milliseconds(1),
                                      .senders = 1};

    void writeWhole(DomainFileSystem& fs, Inode inode, const std::string& bytes) {
        QuietRequest request;
        std::uint64_t handle = 0;
        ASSERT_EQ(fs.open(request, inode, O_WRONLY | O_TRUNC, handle), 0);
        std::size_t written = 0;
        EXPECT_EQ(fs.write(request, handle, bytes, 0, written), 0);
        EXPECT_EQ(written, bytes.size());
        fs.release(handle);
    }
    int settle(DomainFileSystem& fs, Inode inode) {
        QuietRequest request;
        std::uint64_t handle = 0;
        EXPECT_EQ(fs.open(request, inode, O_RDONLY, handle), 0);
        const int rc = fs.fsync(request, handle);
        fs.release(handle);
        return rc;
    }
};

TEST_F(DomainFileSystemWriteTest, AWriteMadeBeforeTheDeviceAnsweredTheLastIsNoConflict) {
    DomainFileSystem fs(gated, cache, options);
    const Inode drive = lookup(fs, rootInode, "Drive");
    const Inode file = lookup(fs, drive, "file.txt");
    const auto before = gated->itemAt("Drive/file.txt")->itemVersion().contentVersion;

    gated->close();
    writeWhole(fs, file, "one");
    gated->calls(1);
    // Written while the first is on its way, against the same version.
    writeWhole(fs, file, "two");
    gated->open();
    EXPECT_EQ(settle(fs, file), 0);

    const auto calls = gated->calls(2);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].base, before);
    EXPECT_NE(calls[1].base, before);
    EXPECT_EQ(platform::readFile(dir.path() / "remote" / "Drive" / "file.txt"), "two");
}

TEST_F(DomainFileSystemWriteTest, ACreationReadBackAfterACrashMayExistAlready) {
    QuietRequest request;
    {
        DomainFileSystem fs(gated, cache, options);
        const Inode drive = lookup(fs, rootInode, "Drive");
        gated->close();
        Attributes a;
        std::uint64_t handle = 0;
        ASSERT_EQ(fs.create(request, drive, "new.txt", O_WRONLY, a, handle), 0);
        std::size_t written = 0;
        EXPECT_EQ(fs.write(request, handle, std::string_view("fresh"), 0, written), 0);
        fs.release(handle);
        const auto calls = gated->calls(1);
        EXPECT_EQ(calls[0].what, "create");
        EXPECT_EQ(calls[0].options, 0u);
        // The local copy has a name of its own; the real one goes only to the extension.
        EXPECT_EQ(calls[0].name, "new.txt");
        EXPECT_EQ(calls[0].contents.parent_path(), dir.path() / "journal");
        EXPECT_EQ(calls[0].contents.string().find("new.txt"), std::string::npos);
        // Stopping cancels the send; the entry stays in the journal.
    }
    gated->open();
    DomainFileSystem fs(gated, cache, options);
    const Inode drive = lookup(fs, rootInode, "Drive");
    // The first send was cancelled when the file system stopped; the second is the replay.
    gated->answered(2);
    const auto calls = gated->calls(2);
    EXPECT_EQ(calls[1].what, "create");
    EXPECT_EQ(calls[1].options, std::uint32_t{fileprovider::CreateItemOption::mayAlreadyExist});
    fs.containerChanged("item:Drive");
    const Inode made = lookup(fs, drive, "new.txt");
    std::uint64_t handle = 0;
    ASSERT_EQ(fs.open(request, made, O_RDONLY, handle), 0);
    std::vector<char> out;
    EXPECT_EQ(fs.read(request, handle, 100, 0, out), 0);
    EXPECT_EQ(std::string(out.begin(), out.end()), "fresh");
    fs.release(handle);
}

TEST_F(DomainFileSystemWriteTest, ACreationReadBackOntoAnotherFileGoesBesideIt) {
    // What came to the device under the name meanwhile: the bytes of another size, or of the
    // same size.
    for (const std::string theirBytes : {"someone else's", "MINE"}) {
        SCOPED_TRACE(theirBytes);
        std::filesystem::remove_all(dir.path() / "journal");
        const auto sent = gated->calls(0).size();
        {
            DomainFileSystem fs(gated, cache, options);
            const Inode drive = lookup(fs, rootInode, "Drive");
            gated->close();
            QuietRequest request;
            Attributes a;
            std::uint64_t handle = 0;
            ASSERT_EQ(fs.create(request, drive, "taken.txt", O_WRONLY, a, handle), 0);
            std::size_t written = 0;
            EXPECT_EQ(fs.write(request, handle, std::string_view("mine"), 0, written), 0);
            fs.release(handle);
            gated->calls(sent + 1);
        }
        std::ofstream(dir.path() / "remote" / "Drive" / "taken.txt", std::ios::trunc) << theirBytes;
        const auto theirs = gated->itemAt("Drive/taken.txt")->itemVersion().contentVersion;
        gated->open();
        {
            DomainFileSystem fs(gated, cache, options);
            // Once the journal holds no more record, every call of the replay has come.
            EXPECT_TRUE(eventually([&] {
                return std::ranges::none_of(
                    std::filesystem::directory_iterator(dir.path() / "journal"),
                    [](const auto& e) { return e.path().extension() == ".json"; });
            }));
        }
        const auto calls = gated->calls(0);
        ASSERT_EQ(calls.size(), sent + 3);
        EXPECT_EQ(calls[sent + 1].what, "create");
        EXPECT_EQ(calls[sent + 2].what, "modify");
        EXPECT_EQ(calls[sent + 2].name, "taken.txt");
        // Sent against a version that is not the device's: the extension keeps both.
        EXPECT_FALSE(calls[sent + 2].base.empty());
        EXPECT_NE(calls[sent + 2].base, theirs);
        std::filesystem::remove(dir.path() / "remote" / "Drive" / "taken.txt");
    }
}

TEST_F(DomainFileSystemWriteTest, ACommitTheDiskCannotTakeGivesUpItsCopyAndTheDevicesSizeShows) {
    DomainFileSystem fs(gated, cache, options);
    const Inode drive = lookup(fs, rootInode, "Drive");
    const Inode file = lookup(fs, drive, "file.txt");
    QuietRequest request;
    std::uint64_t handle = 0;
    ASSERT_EQ(fs.open(request, file, O_WRONLY | O_TRUNC, handle), 0);
    const std::string bytes = "longer than the device's";
    std::size_t written = 0;
    EXPECT_EQ(fs.write(request, handle, bytes, 0, written), 0);
    // The journal's disk takes no more: no file may grow past a few bytes, so the record cannot
    // be written (the process ignores the signal, so the write fails instead).
    const auto ignored = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &limit), 0);
    const rlimit full{.rlim_cur = 64, .rlim_max = limit.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &full), 0);
    const int rc = fs.flush(request, handle);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    std::signal(SIGXFSZ, ignored);
    EXPECT_EQ(rc, EFBIG);
    fs.release(handle);
    // The copy is given up, so it fills no disk, and the file shows what the device holds.
    EXPECT_EQ(namesIn(dir.path() / "journal"), std::vector<std::string>{});
    Attributes a;
    EXPECT_EQ(fs.getattr(request, file, a), 0);
    EXPECT_EQ(a.size, 5);
    writeWhole(fs, file, "later");
    EXPECT_EQ(settle(fs, file), 0);
    EXPECT_EQ(platform::readFile(dir.path() / "remote" / "Drive" / "file.txt"), "later");
}

TEST_F(DomainFileSystemWriteTest, AWriteReplayedAfterACrashIsSentAgainstTheDevicesVersion) {
    std::string sentVersion;
    std::size_t calls = 0;
    {
        DomainFileSystem fs(gated, cache, options);
        const Inode drive = lookup(fs, rootInode, "Drive");
        const Inode file = lookup(fs, drive, "file.txt");
        // An editor keeps the file open across its saves.
        QuietRequest request;
        std::uint64_t handle = 0;
        ASSERT_EQ(fs.open(request, file, O_RDWR, handle), 0);
        std::size_t written = 0;
        EXPECT_EQ(fs.write(request, handle, std::string_view("first save"), 0, written), 0);
        EXPECT_EQ(fs.fsync(request, handle), 0);
        sentVersion = gated->itemAt("Drive/file.txt")->itemVersion().contentVersion;
        // The device away: the next save waits in the journal when the daemon is killed.
        gated->close();
        EXPECT_EQ(fs.write(request, handle, std::string_view("second save"), 0, written), 0);
        EXPECT_EQ(fs.flush(request, handle), 0);
        calls = gated->calls(2).size();
        fs.release(handle);
    }
    gated->open();
    DomainFileSystem fs(gated, cache, options);
    const auto replayed = gated->calls(calls + 1).back();
    EXPECT_EQ(replayed.what, "modify");
    // The device's file is the one the first save made: no conflict.
    EXPECT_EQ(replayed.base, sentVersion);
}

TEST_F(DomainFileSystemWriteTest, AnInterruptedFsyncAnswersEINTRAndTheWriteStaysQueued) {
    DomainFileSystem fs(gated, cache, options);
    const Inode drive = lookup(fs, rootInode, "Drive");
    const Inode file = lookup(fs, drive, "file.txt");
    gated->close();
    writeWhole(fs, file, "later");
    gated->calls(1);
    InterruptedRequest interrupted;
    std::uint64_t handle = 0;
    QuietRequest quiet;
    ASSERT_EQ(fs.open(quiet, file, O_RDONLY, handle), 0);
    EXPECT_EQ(fs.fsync(interrupted, handle), EINTR);
    fs.release(handle);
    // Opened for writing and closed unwritten while the write is queued.
    ASSERT_EQ(fs.open(quiet, file, O_WRONLY, handle), 0);
    fs.release(handle);
    gated->open();
    EXPECT_EQ(settle(fs, file), 0);
    EXPECT_EQ(platform::readFile(dir.path() / "remote" / "Drive" / "file.txt"), "later");
    // Once sent and closed, no local copy is left.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path() / "journal"));
}

// A folder extension whose next listing, once held, is made at once and handed over only when
// released: a listing the device answered before a change made through the mount.
class HeldListingExtension : public GatedExtension {
public:
    using GatedExtension::GatedExtension;
    ~HeldListingExtension() override { release(); }

    void holdNextListing() {
        std::lock_guard lock(mutex_);
        holdNext_ = true;
    }
    // Waits until the held listing is made.
    void waitHeld() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return made_; });
    }
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

    std::shared_ptr<fileprovider::Enumerator> enumerator(
        const fileprovider::ItemIdentifier& container) override {
        return std::make_shared<Held>(GatedExtension::enumerator(container), *this);
    }

private:
    // Collects a listing as it is made.
    struct Collected : fileprovider::EnumerationObserver {
        std::vector<fileprovider::ItemPtr> items;
        std::optional<FileProviderError> error;
        void didEnumerateItems(std::vector<fileprovider::ItemPtr> more) override {
            items.insert(items.end(), more.begin(), more.end());
        }
        void finishEnumeratingUpToPage(std::optional<fileprovider::Page>) override {}
        void finishEnumeratingWithError(FileProviderError e) override { error = e; }
    };
    struct Held : fileprovider::Enumerator {
        Held(std::shared_ptr<fileprovider::Enumerator> inner, HeldListingExtension& extension)
            : inner(std::move(inner)), extension(extension) {}
        void invalidate() override { inner->invalidate(); }
        void enumerateItems(std::shared_ptr<fileprovider::EnumerationObserver> observer,
                            fileprovider::Page page) override {
            {
                std::lock_guard lock(extension.mutex_);
                if (!std::exchange(extension.holdNext_, false)) {
                    inner->enumerateItems(std::move(observer), page);
                    return;
                }
            }
            auto collected = std::make_shared<Collected>();
            inner->enumerateItems(collected, page);
            std::lock_guard lock(extension.mutex_);
            extension.made_ = true;
            extension.changed_.notify_all();
            extension.forwarders_.emplace_back([&ext = extension, collected, observer] {
                {
                    std::unique_lock wait(ext.mutex_);
                    ext.changed_.wait(wait, [&] { return ext.released_; });
                }
                observer->didEnumerateItems(collected->items);
                observer->finishEnumeratingUpToPage(std::nullopt);
            });
        }
        void enumerateChanges(std::shared_ptr<fileprovider::ChangeObserver> observer,
                              fileprovider::SyncAnchor anchor) override {
            inner->enumerateChanges(std::move(observer), std::move(anchor));
        }
        void currentSyncAnchor(
            std::function<void(std::optional<fileprovider::SyncAnchor>)> handler) override {
            inner->currentSyncAnchor(std::move(handler));
        }
        std::shared_ptr<fileprovider::Enumerator> inner;
        HeldListingExtension& extension;
    };

    std::mutex mutex_;
    std::condition_variable changed_;
    bool holdNext_ = false;
    bool made_ = false;
    bool released_ = false;
    std::vector<std::jthread> forwarders_;
};

// git's way of storing an object: written under a temporary name, closed, renamed (on the device
// once its creation is sent), while a listing of the folder the device made before the rename is
// on its way. The table keeps the new name.
TEST_F(DomainFileSystemWriteTest, ARenameDuringAListingOfItsFolderKeepsTheNewName) {
    auto held = std::make_shared<HeldListingExtension>(dir.path() / "remote", dir.path() / "tmp");
    DomainFileSystem fs(held, cache, options);
    const Inode drive = lookup(fs, rootInode, "Drive");
    QuietRequest request;
    Attributes a;
    std::uint64_t handle = 0;
    ASSERT_EQ(fs.create(request, drive, "tmp_obj_1", O_WRONLY, a, handle), 0);
    std::size_t written = 0;
    EXPECT_EQ(fs.write(request, handle, std::string_view("object\n"), 0, written), 0);
    EXPECT_EQ(fs.flush(request, handle), 0);
    fs.release(handle);
    EXPECT_EQ(settle(fs, a.inode), 0);

    // The folder changed on the device: the next readdir lists it again, and that listing is
    // held once made.
    fs.containerChanged("item:Drive");
    held->holdNextListing();
    std::vector<DirectoryEntry> stale;
    std::jthread reading([&] {
        QuietRequest r;
        fs.readdir(r, drive, stale);
    });
    held->waitHeld();
    EXPECT_EQ(fs.rename(request, drive, "tmp_obj_1", drive, "obj-1", 0), 0);
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "remote" / "Drive" / "obj-1"));
    held->release();
    reading.join();

    std::vector<DirectoryEntry> entries;
    ASSERT_EQ(fs.readdir(request, drive, entries), 0);
    std::vector<std::string> names;
    for (const auto& entry : entries) {
        names.push_back(entry.name);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"file.txt", "hang.bin", "obj-1"}));
    EXPECT_EQ(fs.lookup(request, drive, "tmp_obj_1", a), ENOENT);
    EXPECT_EQ(fs.lookup(request, drive, "obj-1", a), 0);
}

// Each file below a folder by its path ("a/b.txt"), a folder as "/" (its path ending so).
std::map<std::string, std::string> treeOf(const std::filesystem::path& folder) {
    std::map<std::string, std::string> tree;
    if (!std::filesystem::exists(folder)) {
        return tree;
    }
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        const auto relative = std::filesystem::relative(entry.path(), folder).string();
        if (entry.is_directory()) {
            tree[relative + "/"] = "";
        } else {
            tree[relative] = platform::readFile(entry.path());
        }
    }
    return tree;
}

// A new file written whole and closed; its inode.
Inode madeFile(DomainFileSystem& fs, Inode folder, const std::string& name,
               const std::string& bytes) {
    QuietRequest request;
    Attributes a;
    std::uint64_t handle = 0;
    EXPECT_EQ(fs.create(request, folder, name, O_WRONLY, a, handle), 0) << name;
    std::size_t written = 0;
    EXPECT_EQ(fs.write(request, handle, bytes, 0, written), 0) << name;
    EXPECT_EQ(fs.flush(request, handle), 0) << name;
    fs.release(handle);
    return a.inode;
}

// The names the mount shows in a folder.
std::vector<std::string> namesShown(DomainFileSystem& fs, Inode folder) {
    QuietRequest request;
    std::vector<DirectoryEntry> entries;
    EXPECT_EQ(fs.readdir(request, folder, entries), 0);
    std::vector<std::string> names;
    for (const auto& entry : entries) {
        names.push_back(entry.name);
    }
    return names;
}

bool journalEmpty(const std::filesystem::path& journal) {
    return std::ranges::none_of(std::filesystem::directory_iterator(journal),
                                [](const auto& e) { return e.path().extension() == ".json"; });
}

// A rename, a removal or a new folder made while a file's send is on its way: the program is
// answered at once (the device holds every send meanwhile), the mount shows the change, and the
// device ends with the names and bytes the mount showed, also when the daemon stops before
// anything was sent and the journal is read back at the next start.
TEST_F(DomainFileSystemWriteTest, ANamespaceChangeWhileASendIsHeldIsAnsweredAtOnceAndKeptInOrder) {
    const auto remote = dir.path() / "remote";
    const auto bin = test::FolderExtension::recycleBin(remote);
    using Tree = std::map<std::string, std::string>;
    struct Case {
        const char* what;
        std::function<void(DomainFileSystem&, Inode)> change;
        std::vector<std::string> shown;  // the drive's names in the mount at once
        Tree device;                     // the drive's files on the device in the end
        Tree recycled;
    };
    // Nothing waits for the device: a change that did would give up soon.
    auto quick = options;
    quick.requestTimeout = std::chrono::seconds(2);
    QuietRequest r;
    const std::vector<Case> cases{
        {"a new file renamed",
         [&](DomainFileSystem& fs, Inode drive) {
             madeFile(fs, drive, "x.tmp", "alpha");
             EXPECT_EQ(fs.rename(r, drive, "x.tmp", drive, "x.txt", 0), 0);
         },
         {"file.txt", "first.txt", "hang.bin", "x.txt"},
         {{"file.txt", "bytes"}, {"first.txt", "one"}, {"hang.bin", "never"}, {"x.txt", "alpha"}},
         {}},
        {"a new file removed",
         [&](DomainFileSystem& fs, Inode drive) {
             madeFile(fs, drive, "gone.tmp", "never sent");
             EXPECT_EQ(fs.unlink(r, drive, "gone.tmp"), 0);
         },
         {"file.txt", "first.txt", "hang.bin"},
         {{"file.txt", "bytes"}, {"first.txt", "one"}, {"hang.bin", "never"}},
         {}},
        {"a new file renamed onto a device file",
         [&](DomainFileSystem& fs, Inode drive) {
             madeFile(fs, drive, "new.tmp", "beta");
             EXPECT_EQ(fs.rename(r, drive, "new.tmp", drive, "file.txt", 0), 0);
         },
         {"file.txt", "first.txt", "hang.bin"},
         {{"file.txt", "beta"}, {"first.txt", "one"}, {"hang.bin", "never"}},
         {{"file.txt", "bytes"}}},
        {"a device file written and renamed",
         [&](DomainFileSystem& fs, Inode drive) {
             writeWhole(fs, lookup(fs, drive, "file.txt"), "delta");
             EXPECT_EQ(fs.rename(r, drive, "file.txt", drive, "renamed.txt", 0), 0);
         },
         {"first.txt", "hang.bin", "renamed.txt"},
         {{"first.txt", "one"}, {"hang.bin", "never"}, {"renamed.txt", "delta"}},
         {}},
        {"a folder made, a file made in it, the folder renamed",
         [&](DomainFileSystem& fs, Inode drive) {
             Attributes a;
             ASSERT_EQ(fs.mkdir(r, drive, "d", a), 0);
             madeFile(fs, a.inode, "f.txt", "gamma");
             EXPECT_EQ(fs.rename(r, drive, "d", drive, "e", 0), 0);
             EXPECT_EQ(namesShown(fs, lookup(fs, drive, "e")), std::vector<std::string>{"f.txt"});
         },
         {"e", "file.txt", "first.txt", "hang.bin"},
         {{"e/", ""},
          {"e/f.txt", "gamma"},
          {"file.txt", "bytes"},
          {"first.txt", "one"},
          {"hang.bin", "never"}},
         {}},
        {"a folder made and removed",
         [&](DomainFileSystem& fs, Inode drive) {
             Attributes a;
             ASSERT_EQ(fs.mkdir(r, drive, "empty", a), 0);
             EXPECT_EQ(fs.rmdir(r, drive, "empty"), 0);
         },
         {"file.txt", "first.txt", "hang.bin"},
         {{"file.txt", "bytes"}, {"first.txt", "one"}, {"hang.bin", "never"}},
         {}},
    };
    for (const auto& c : cases) {
        for (const bool restarted : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (restarted ? ", across a restart" : ""));
            std::filesystem::remove_all(remote / "Drive");
            std::filesystem::remove_all(bin);
            std::filesystem::remove_all(dir.path() / "journal");
            std::filesystem::create_directories(remote / "Drive");
            std::ofstream(remote / "Drive" / "hang.bin") << "never";
            std::ofstream(remote / "Drive" / "file.txt") << "bytes";
            auto fs = std::make_unique<DomainFileSystem>(gated, cache, quick);
            const Inode drive = lookup(*fs, rootInode, "Drive");
            gated->close();
            // The device holds the first file's send: what follows stays queued behind it.
            const auto before = gated->calls(0).size();
            madeFile(*fs, drive, "first.txt", "one");
            gated->calls(before + 1);
            c.change(*fs, drive);
            EXPECT_EQ(namesShown(*fs, drive), c.shown);
            if (restarted) {
                // Stopped with every send held: the journal keeps them all.
                fs.reset();
                gated->open();
                fs = std::make_unique<DomainFileSystem>(gated, cache, quick);
            } else {
                gated->open();
            }
            EXPECT_TRUE(eventually([&] { return journalEmpty(dir.path() / "journal"); }));
            EXPECT_EQ(treeOf(remote / "Drive"), c.device);
            EXPECT_EQ(treeOf(bin), c.recycled);
            fs->containerChanged("item:Drive");
            EXPECT_EQ(namesShown(*fs, lookup(*fs, rootInode, "Drive")), c.shown);
        }
    }
}

// A listing of the folder, and the device's answer to the file's write, arriving while the
// file's rename is queued show the file under its new name, not the one the device still has.
TEST_F(DomainFileSystemWriteTest, AListingMadeWhileARenameIsQueuedKeepsTheNewName) {
    auto quick = options;
    quick.requestTimeout = std::chrono::seconds(2);
    DomainFileSystem fs(gated, cache, quick);
    const Inode drive = lookup(fs, rootInode, "Drive");
    QuietRequest request;
    const Inode object = madeFile(fs, drive, "obj.tmp", "first");
    EXPECT_EQ(settle(fs, object), 0);
    gated->close();
    writeWhole(fs, object, "second");
    gated->calls(2);
    ASSERT_EQ(fs.rename(request, drive, "obj.tmp", drive, "obj", 0), 0);
    // The device still has the old name: a listing of the folder shows it there.
    fs.containerChanged("item:Drive");
    EXPECT_EQ(namesShown(fs, drive), (std::vector<std::string>{"file.txt", "hang.bin", "obj"}));
    Attributes a;
    EXPECT_EQ(fs.lookup(request, drive, "obj.tmp", a), ENOENT);
    gated->open();
    EXPECT_TRUE(eventually([&] { return journalEmpty(dir.path() / "journal"); }));
    EXPECT_EQ(namesShown(fs, drive), (std::vector<std::string>{"file.txt", "hang.bin", "obj"}));
    EXPECT_EQ(bytesOf(dir.path() / "remote" / "Drive" / "obj"),
              std::optional<std::string>("second"));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "remote" / "Drive" / "obj.tmp"));
}

// A folder extension that answers "device away" to each creation of the name.
class AwayForOneName : public GatedExtension {
public:
    AwayForOneName(const std::filesystem::path& folder, const std::filesystem::path& temporary,
                   std::string name)
        : GatedExtension(folder, temporary), name_(std::move(name)) {}
    fileprovider::ProgressPtr createItem(const fileprovider::Item& itemTemplate,
                                         std::uint32_t fields,
                                         const std::optional<std::filesystem::path>& contents,
                                         std::uint32_t options, ChangeHandler completion) override {
        if (itemTemplate.filename() == name_) {
            completion(nullptr, 0, false, FileProviderError::serverUnreachable());
            return fileprovider::Progress::withTotalUnitCount(1);
        }
        return GatedExtension::createItem(itemTemplate, fields, contents, options,
                                          std::move(completion));
    }

private:
    std::string name_;
};

TEST_F(DomainFileSystemWriteTest, AFileTheDeviceCannotTakeHoldsBackNoOtherFile) {
    auto away =
        std::make_shared<AwayForOneName>(dir.path() / "remote", dir.path() / "tmp", "away.txt");
    // Retried far beyond the test's time: only the other file can be sent meanwhile.
    auto slow = options;
    slow.retryDelay = std::chrono::hours(1);
    DomainFileSystem fs(away, cache, slow);
    const Inode drive = lookup(fs, rootInode, "Drive");
    QuietRequest request;
    Attributes a;
    std::uint64_t handle = 0;
    ASSERT_EQ(fs.create(request, drive, "away.txt", O_WRONLY, a, handle), 0);
    fs.release(handle);
    const Inode file = lookup(fs, drive, "file.txt");
    writeWhole(fs, file, "after it");
    EXPECT_EQ(settle(fs, file), 0);
    EXPECT_EQ(platform::readFile(dir.path() / "remote" / "Drive" / "file.txt"), "after it");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "remote" / "Drive" / "away.txt"));
}

// A folder extension that knows no item of the file's identifier once, and then cannot list
// (the device away) the first time it is asked to.
class ForgetsTheFileOnce : public test::FolderExtension {
public:
    using FolderExtension::FolderExtension;
    fileprovider::ProgressPtr modifyItem(const fileprovider::Item& item,
                                         const fileprovider::ItemVersion& baseVersion,
                                         std::uint32_t fields,
                                         const std::optional<std::filesystem::path>& contents,
                                         std::uint32_t options, ChangeHandler completion) override {
        if (!forgot_.exchange(true)) {
            completion(nullptr, 0, false, FileProviderError::noSuchItem());
            return fileprovider::Progress::withTotalUnitCount(1);
        }
        return FolderExtension::modifyItem(item, baseVersion, fields, contents, options,
                                           std::move(completion));
    }
    std::shared_ptr<fileprovider::Enumerator> enumerator(
        const fileprovider::ItemIdentifier& container) override {
        if (forgot_ && !refusedListing_.exchange(true)) {
            throw fileprovider::FileProviderException(FileProviderError::serverUnreachable());
        }
        return FolderExtension::enumerator(container);
    }

private:
    std::atomic<bool> forgot_{false};
    std::atomic<bool> refusedListing_{false};
};

// The file is looked for by its place when the device knows its identifier not; a lookup the
// device cannot answer then (away) is no answer that the file is gone: the write is sent again
// later, never kept aside as refused.
TEST_F(DomainFileSystemWriteTest, AWriteWhoseFileCannotBeLookedForNowIsSentAgainLater) {
    auto forgets = std::make_shared<ForgetsTheFileOnce>(dir.path() / "remote", dir.path() / "tmp");
    DomainFileSystem fs(forgets, cache, options);
    const Inode drive = lookup(fs, rootInode, "Drive");
    const Inode file = lookup(fs, drive, "file.txt");
    writeWhole(fs, file, "sent later");
    EXPECT_EQ(settle(fs, file), 0);
    EXPECT_EQ(bytesOf(dir.path() / "remote" / "Drive" / "file.txt"),
              std::optional<std::string>("sent later"));
    EXPECT_EQ(treeOf(dir.path() / "remote").size(), 3u);  // Drive/, file.txt, hang.bin
}

TEST_F(DomainFileSystemWriteTest, AWriteTheDeviceRefusesIsKeptWhereTheLogSays) {
    const auto remote = dir.path() / "remote";
    QuietRequest request;
    const auto listed = [&](DomainFileSystem& fs, Inode drive) { return lookup(fs, drive, "sub"); };
    const auto made = [&](DomainFileSystem& fs, Inode drive) {
        gated->close();  // the folder's creation is held until the drive is gone
        Attributes a;
        EXPECT_EQ(fs.mkdir(request, drive, "made", a), 0);
        return a.inode;
    };
    struct Case {
        const char* what;
        std::function<Inode(DomainFileSystem&, Inode)> folder;  // the write's folder
        std::function<void()> lose;  // what goes on the device before the write is sent
        std::filesystem::path kept;  // where its bytes are then
    };
    const std::vector<Case> cases{
        {"its folder gone: on the drive's root", listed,
         [&] { std::filesystem::remove_all(remote / "Drive" / "sub"); },
         remote / "Drive" / "sub - lost (conflicted copy).txt"},
        {"its drive gone too: in the local recovery folder", listed,
         [&] { std::filesystem::remove_all(remote / "Drive"); },
         dir.path() / "recovered" / "Drive" / "sub" / "lost.txt"},
        // A mkdir is answered before the device has the folder, which it may then refuse.
        {"in a folder made here, its drive gone: in the local recovery folder", made,
         [&] {
             std::filesystem::remove_all(remote / "Drive");
             gated->open();
         },
         dir.path() / "recovered" / "Drive" / "made" / "lost.txt"},
    };
    auto kept = options;
    kept.recoveryFolder = dir.path() / "recovered";
    for (const auto& c : cases) {
        std::filesystem::create_directories(remote / "Drive" / "sub");
        {
            DomainFileSystem fs(gated, cache, kept);
            const Inode drive = lookup(fs, rootInode, "Drive");
            const Inode folder = c.folder(fs, drive);
            Attributes a;
            std::uint64_t handle = 0;
            ASSERT_EQ(fs.create(request, folder, "lost.txt", O_WRONLY, a, handle), 0) << c.what;
            std::size_t written = 0;
            EXPECT_EQ(fs.write(request, handle, std::string_view("kept bytes"), 0, written), 0);
            c.lose();
            // Committed and sent: the device refuses it.
            EXPECT_EQ(fs.fsync(request, handle), ENOENT) << c.what;
            fs.release(handle);
        }
        EXPECT_EQ(bytesOf(c.kept), std::optional<std::string>("kept bytes")) << c.what;
        EXPECT_TRUE(std::filesystem::is_empty(dir.path() / "journal")) << c.what;
    }
}

}  // namespace
}  // namespace tarnwick::brastel
