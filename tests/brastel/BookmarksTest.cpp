// The mounts' lines in the file manager's bookmarks file: added once, removed with the mount,
// every line of the user's own kept as it was.
#include <gtest/gtest.h>

#include <fstream>

#include "brastel/Bookmarks.h"
#include "platform/Files.h"
#include "tests/support/TestEnv.h"

namespace tarnwick::brastel {
namespace {

const std::filesystem::path mountsRoot = "/home/u/Tarnwick";

TEST(Bookmarks, TheURIIsThePercentEncodedPath) {
    EXPECT_EQ(bookmarkURI("/home/u/Tarnwick/My NAS"), "file:///home/u/Tarnwick/My%20NAS");
    EXPECT_EQ(bookmarkURI("/home/u/Tarnwick/Ä%#?"), "file:///home/u/Tarnwick/%C3%84%25%23%3F");
}

TEST(Bookmarks, AreAddedOnceAndRemovedWithoutTouchingOtherLines) {
    const std::string own = "file:///home/u/Music\nfile:///home/u/Work Work things\n";
    const std::string nas = "file:///home/u/Tarnwick/NAS";
    struct Case {
        const char* what;
        std::optional<std::string> before;  // none: no file
        std::function<void(const std::filesystem::path&)> change;
        std::string after;
    };
    const std::vector<Case> cases{
        {"added to a missing file", std::nullopt,
         [](const auto& f) { addBookmark(f, mountsRoot / "NAS"); }, nas + "\n"},
        {"added after the user's lines", own,
         [](const auto& f) { addBookmark(f, mountsRoot / "NAS"); }, own + nas + "\n"},
        {"added to a last line without its line break", "file:///home/u/Music",
         [](const auto& f) { addBookmark(f, mountsRoot / "NAS"); },
         "file:///home/u/Music\n" + nas + "\n"},
        {"never twice, also when the user gave it a label", own + nas + " My label\n",
         [](const auto& f) { addBookmark(f, mountsRoot / "NAS"); }, own + nas + " My label\n"},
        {"removed with its label, others kept", nas + " x\n" + own + nas + " 2\n",
         [](const auto& f) { removeBookmarksBelow(f, mountsRoot / "NAS"); }, own},
        {"a name that only starts alike stays", own + nas + "\n" + nas + "%202\n",
         [](const auto& f) { removeBookmarksBelow(f, mountsRoot / "NAS"); }, own + nas + "%202\n"},
        {"everything below the mounts' folder at start", nas + "\n" + own + nas + "%202\n",
         [](const auto& f) { removeBookmarksBelow(f, mountsRoot); }, own},
        {"removing from a missing file writes none", std::nullopt,
         [](const auto& f) { removeBookmarksBelow(f, mountsRoot); }, "<none>"},
    };
    for (const auto& c : cases) {
        test::TempDir dir("bookmarks");
        const auto file = dir.path() / "gtk-3.0" / "bookmarks";
        if (c.before) {
            std::filesystem::create_directories(file.parent_path());
            std::ofstream(file) << *c.before;
        }
        c.change(file);
        const auto after =
            std::filesystem::exists(file) ? platform::readFile(file) : std::string("<none>");
        EXPECT_EQ(after, c.after) << c.what;
    }
}

TEST(Bookmarks, AFileKeptElsewhereIsChangedWhereItIs) {
    test::TempDir dir("bookmarks");
    const auto real = dir.path() / "dotfiles" / "bookmarks";
    std::filesystem::create_directories(real.parent_path());
    std::ofstream(real) << "file:///home/u/Music\n";
    const auto link = dir.path() / "gtk-3.0" / "bookmarks";
    std::filesystem::create_directories(link.parent_path());
    std::filesystem::create_symlink(real, link);

    addBookmark(link, mountsRoot / "NAS");
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(platform::readFile(real), "file:///home/u/Music\nfile:///home/u/Tarnwick/NAS\n");
}

}  // namespace
}  // namespace tarnwick::brastel
