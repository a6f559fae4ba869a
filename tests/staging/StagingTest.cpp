// The download staging folder: what counts as inside it, what a copy's removal may take with it,
// and a root that someone else made or replaced by a link.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>

#include "app/staging/DownloadStaging.h"
#include "app/staging/LocalFileWriter.h"
#include "platform/Paths.h"
#include "tests/support/TestEnv.h"

namespace fs = std::filesystem;
using namespace tarnwick::app;

namespace {

class Staging : public ::testing::Test {
protected:
    void SetUp() override {
        // The tests remove the root: only ever inside the test sandbox.
        tarnwick::test::requireEnv("TARNWICK_TEST_ROOT");
        removeDownloadTempRoot();
        root = downloadTempRoot();
    }
    void TearDown() override { removeDownloadTempRoot(); }

    fs::path stage(const std::string& name) {
        const fs::path folder = makeDownloadTempFolder();
        std::ofstream(folder / name) << "copy";
        return folder / name;
    }

    fs::path root;
};

TEST_F(Staging, RootIsInThePrivateTemporaryFolder) {
    EXPECT_EQ(root, tarnwick::platform::privateTempDir() / "TarnwickSMB");
    // On disk, not in the small RAM-backed runtime folder.
    EXPECT_EQ(root, tarnwick::platform::cacheHome() / "Tarnwick" / "tmp" / "TarnwickSMB");
    EXPECT_FALSE(fs::exists(root));  // computing it creates nothing
}

TEST_F(Staging, WhatLiesInside) {
    struct Case {
        std::string path;  // "R" stands for the root
        bool inside;
    };
    const Case cases[] = {
        {"R", false},
        {"R/", false},
        {"R/u/f.txt", true},
        {"R/u", true},
        {"R/u/../v/f.txt", true},
        {"R/./u/f.txt", true},
        {"R/../elsewhere/f.txt", false},
        {"Rx/u/f.txt", false},
        {"/home/ann/f.txt", false},
    };
    for (const auto& c : cases) {
        std::string text = c.path;
        if (text.rfind("R", 0) == 0) {
            text = root.string() + text.substr(1);
        }
        EXPECT_EQ(isInsideDownloadTempRoot(text), c.inside) << c.path;
    }
}

TEST_F(Staging, FoldersAreFreshAndPrivate) {
    const fs::path a = makeDownloadTempFolder();
    const fs::path b = makeDownloadTempFolder();
    EXPECT_NE(a, b);
    EXPECT_EQ(a.parent_path(), root);
    EXPECT_TRUE(fs::is_empty(a));
    for (const fs::path& p : {root, a}) {
        struct stat st {};
        ASSERT_EQ(::lstat(p.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
    }
}

TEST_F(Staging, RemovingACopyTakesItsFolderAlone) {
    const fs::path one = stage("report.pdf");
    const fs::path two = stage("report.pdf");
    removeTempCopy(one);
    EXPECT_FALSE(fs::exists(one.parent_path()));
    EXPECT_TRUE(fs::exists(two));
    // Its folder already gone: no failure.
    removeTempCopy(one);
    EXPECT_TRUE(fs::exists(two));
}

TEST_F(Staging, NeverTheRootNorAnythingDeeperOrOutside) {
    const fs::path kept = stage("kept.txt");
    tarnwick::test::TempDir outside("outside");
    const fs::path userFile = outside.path() / "mine.txt";
    std::ofstream(userFile) << "mine";
    std::ofstream(root / "loose.txt") << "directly in the root";
    fs::create_directories(kept.parent_path() / "deeper");
    std::ofstream(kept.parent_path() / "deeper" / "f.txt") << "nested";

    for (const fs::path& p : {root / "loose.txt", kept.parent_path(),
                              kept.parent_path() / "deeper" / "f.txt", userFile, root}) {
        removeTempCopy(p);
    }
    EXPECT_TRUE(fs::exists(root / "loose.txt"));
    EXPECT_TRUE(fs::exists(kept));
    EXPECT_TRUE(fs::exists(kept.parent_path() / "deeper" / "f.txt"));
    EXPECT_TRUE(fs::exists(userFile));
}

TEST_F(Staging, RemovingTheRoot) {
    stage("a.txt");
    removeDownloadTempRoot();
    EXPECT_FALSE(fs::exists(root));
    removeDownloadTempRoot();  // missing: no failure
}

TEST_F(Staging, ARootThatIsNotPrivateIsRefused) {
    tarnwick::test::TempDir elsewhere("elsewhere");
    fs::create_directory_symlink(elsewhere.path(), root);
    EXPECT_THROW(makeDownloadTempFolder(), tarnwick::platform::UnsafeFolderError);
    EXPECT_TRUE(fs::is_empty(elsewhere.path()));
    fs::remove(root);

    ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
    ::chmod(root.c_str(), 0755);
    EXPECT_THROW(makeDownloadTempFolder(), tarnwick::platform::UnsafeFolderError);
}

}  // namespace

// A copy is only ever written into a file it made itself: an existing file, or a link put where
// the copy goes, is refused and left as it was, and the new file is the user's alone.
TEST(LocalFileWriter, CreatesANewOwnerOnlyFileAndNeverOpensAnExistingOneOrALink) {
    tarnwick::test::TempDir dir{"writer"};
    const fs::path target = dir.path() / "target";
    std::ofstream(target) << "keep";
    struct Case {
        std::string name;
        std::function<void(const fs::path& at)> arrange;
    };
    const std::vector<Case> refused = {
        {"existing file", [](const fs::path& at) { std::ofstream(at) << "old"; }},
        {"link to a file", [&](const fs::path& at) { fs::create_symlink(target, at); }},
        {"dangling link",
         [&](const fs::path& at) { fs::create_symlink(dir.path() / "nowhere", at); }},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        const fs::path at = dir.path() / c.name;
        c.arrange(at);
        EXPECT_THROW(LocalFileWriter{at}, std::system_error);
    }
    EXPECT_EQ(fs::file_size(dir.path() / "existing file"), 3u);
    EXPECT_EQ(fs::file_size(target), 4u);
    EXPECT_FALSE(fs::exists(dir.path() / "nowhere"));

    const mode_t old = ::umask(0);
    const fs::path fresh = dir.path() / "fresh";
    {
        LocalFileWriter w(fresh);
        const std::byte b[] = {std::byte{1}, std::byte{2}};
        w.write(b);
        w.close();
    }
    ::umask(old);
    struct stat st {};
    ASSERT_EQ(::lstat(fresh.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 2);
}
