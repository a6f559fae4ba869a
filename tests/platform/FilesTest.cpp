// Atomic replacement, whole-file reads, folder creation and random ids.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <set>
#include <thread>

#include "platform/Files.h"
#include "tests/support/TestEnv.h"

namespace tarnwick::platform {
namespace {

namespace fs = std::filesystem;

mode_t modeOf(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

std::size_t entries(const fs::path& folder) {
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator(folder), fs::directory_iterator{}));
}

TEST(AtomicReplace, WritesAndReplacesWithTheRightMode) {
    test::TempDir dir;
    const fs::path file = dir.path() / "item-ids.json";
    struct Step {
        std::string bytes;
        std::optional<mode_t> mode;
        mode_t want;
    };
    const std::vector<Step> steps = {
        {"first", std::nullopt, 0600},          // new file: private
        {"second", std::nullopt, 0600},         // kept
        {std::string("\0bin", 4), 0644, 0644},  // asked for
        {"", std::nullopt, 0644},               // kept again, even for empty contents
    };
    for (const auto& s : steps) {
        atomicReplace(file, s.bytes, s.mode);
        EXPECT_EQ(readFile(file), s.bytes);
        EXPECT_EQ(modeOf(file), s.want);
        EXPECT_EQ(entries(dir.path()), 1u) << "no temporary file is left";
    }
}

TEST(AtomicReplace, ReplacesALinkInsteadOfWritingThroughIt) {
    test::TempDir dir;
    const fs::path target = dir.path() / "target";
    const fs::path link = dir.path() / "link";
    atomicReplace(target, "untouched");
    fs::create_symlink(target, link);
    atomicReplace(link, "new");
    EXPECT_EQ(readFile(target), "untouched");
    EXPECT_FALSE(fs::is_symlink(link));
    EXPECT_EQ(readFile(link), "new");
}

TEST(AtomicReplace, FailureLeavesTheOldFileAndNoTemporary) {
    test::TempDir dir;
    // A folder at the path: the rename fails after the temporary file was written.
    const fs::path blocked = dir.path() / "blocked";
    fs::create_directory(blocked);
    atomicReplace(blocked / "inner", "keep");
    EXPECT_THROW(atomicReplace(blocked, "x"), std::system_error);
    EXPECT_EQ(readFile(blocked / "inner"), "keep");
    EXPECT_EQ(entries(dir.path()), 1u);

    try {
        atomicReplace(dir.path() / "no-folder" / "f", "x");
        ADD_FAILURE() << "wrote into a missing folder";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
    }
}

TEST(AtomicReplace, ReadersNeverSeeHalfAFile) {
    test::TempDir dir;
    const fs::path file = dir.path() / "f";
    const std::string a(1 << 20, 'a');
    const std::string b(1 << 20, 'b');
    atomicReplace(file, a);
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; i < 30; ++i) {
            atomicReplace(file, i % 2 == 0 ? b : a);
        }
        done = true;
    });
    while (!done) {
        std::string seen = readFile(file);
        ASSERT_TRUE(seen == a || seen == b) << "read " << seen.size() << " mixed bytes";
    }
    writer.join();
}

TEST(ReadFile, ErrorsCarryTheirErrno) {
    test::TempDir dir;
    struct Case {
        fs::path path;
        std::errc want;
    };
    const std::vector<Case> cases = {
        {dir.path() / "missing", std::errc::no_such_file_or_directory},
        {dir.path(), std::errc::is_a_directory},
        {dir.path() / "missing" / "below", std::errc::no_such_file_or_directory},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        try {
            readFile(c.path);
            ADD_FAILURE() << "read";
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code(), c.want) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.path.string()), std::string::npos);
        }
    }
}

TEST(ReadFile, ReadsLargeFilesWhole) {
    test::TempDir dir;
    std::string bytes;
    for (int i = 0; i < 300000; ++i) {
        bytes += static_cast<char>(i * 7);
    }
    atomicReplace(dir.path() / "big", bytes);
    struct stat st {};
    EXPECT_EQ(readFile(dir.path() / "big", &st), bytes);
    EXPECT_EQ(static_cast<std::size_t>(st.st_size), bytes.size());
}

TEST(CreateFolders, MakesEveryMissingFolderPrivate) {
    test::TempDir dir;
    const fs::path deep = dir.path() / "a" / "b" / "c";
    createFolders(deep);
    createFolders(deep);  // existing: fine
    for (const fs::path& p : {dir.path() / "a", dir.path() / "a" / "b", deep}) {
        EXPECT_EQ(modeOf(p), 0700u) << p;
    }
    atomicReplace(dir.path() / "file", "x");
    try {
        createFolders(dir.path() / "file" / "below");
        ADD_FAILURE() << "made a folder below a file";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::errc::not_a_directory);
    }
}

TEST(MoveAsideCorrupt, KeepsEveryEarlierCopy) {
    test::TempDir dir;
    const fs::path file = dir.path() / "item-ids.json";
    std::set<fs::path> targets;
    for (const char* text : {"first", "second", "third"}) {
        atomicReplace(file, text);
        auto target = moveAsideCorrupt(file);
        EXPECT_TRUE(target.filename().string().starts_with("item-ids.json.corrupt-")) << target;
        EXPECT_EQ(readFile(target), text);
        EXPECT_FALSE(fs::exists(file));
        targets.insert(target);
    }
    EXPECT_EQ(targets.size(), 3u);  // same second or not, nothing was replaced
    EXPECT_EQ(entries(dir.path()), 3u);
    try {
        moveAsideCorrupt(file);
        ADD_FAILURE() << "a missing file was moved";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
    }
}

TEST(RandomUUIDString, UpperCaseVersion4AndFresh) {
    const std::regex form("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        std::string id = randomUUIDString();
        ASSERT_TRUE(std::regex_match(id, form)) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 1000u);
}

}  // namespace
}  // namespace tarnwick::platform
