// Adding and removing the mounts' lines of the GTK bookmarks file.
#include "brastel/Bookmarks.h"

#include <functional>
#include <sstream>
#include <system_error>
#include <vector>

#include "platform/Files.h"
#include "platform/Paths.h"
#include "platform/PercentEncoding.h"

namespace tarnwick::brastel {
namespace {

// The file the bookmarks live in: the path, or where its symbolic link leads.
std::filesystem::path realFile(const std::filesystem::path& file) {
    std::error_code ec;
    if (std::filesystem::is_symlink(std::filesystem::symlink_status(file, ec))) {
        return std::filesystem::weakly_canonical(file);
    }
    return file;
}

std::string uriOf(const std::string& line) {
    return line.substr(0, line.find(' '));
}

// Rewrites the file with the lines kept by `keep`, then `added` when given; writes nothing when
// no line changes.
void rewrite(const std::filesystem::path& file, const std::function<bool(const std::string&)>& keep,
             const std::string& added) {
    const auto target = realFile(file);
    std::string text;
    try {
        text = platform::readFile(target);
    } catch (const std::system_error& e) {
        if (e.code() != std::errc::no_such_file_or_directory) {
            throw;
        }
    }
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    std::string out;
    bool changed = false;
    bool present = false;
    for (const auto& line : lines) {
        if (!keep(line)) {
            changed = true;
            continue;
        }
        present = present || (!added.empty() && uriOf(line) == added);
        out += line + "\n";
    }
    if (!added.empty() && !present) {
        out += added + "\n";
        changed = true;
    }
    if (changed) {
        platform::createFolders(target.parent_path());
        platform::atomicReplace(target, out);
    }
}

}  // namespace

std::filesystem::path bookmarksFile() {
    return platform::configHome() / "gtk-3.0" / "bookmarks";
}

std::string bookmarkURI(const std::filesystem::path& folder) {
    return "file://" + platform::percentEncode(folder.lexically_normal().string(), "/");
}

void addBookmark(const std::filesystem::path& file, const std::filesystem::path& folder) {
    rewrite(
        file, [](const std::string&) { return true; }, bookmarkURI(folder));
}

void removeBookmarksBelow(const std::filesystem::path& file, const std::filesystem::path& folder) {
    const auto uri = bookmarkURI(folder);
    rewrite(file,
            [&](const std::string& line) {
                const auto lineURI = uriOf(line);
                return !(lineURI == uri || lineURI.starts_with(uri + "/"));
            },
            {});
}

}  // namespace tarnwick::brastel
