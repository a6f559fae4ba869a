// The file manager's sidebar bookmarks of the mounts: one line in the GTK bookmarks file
// ($XDG_CONFIG_HOME/gtk-3.0/bookmarks) per mounted domain while it is mounted.
#pragma once

#include <filesystem>
#include <string>

namespace tarnwick::brastel {

// $XDG_CONFIG_HOME/gtk-3.0/bookmarks.
std::filesystem::path bookmarksFile();

// "file://" and the folder's path, percent-encoded but for "/".
std::string bookmarkURI(const std::filesystem::path& folder);

// Each call reads the file, changes only the lines of its folder and replaces the file in one
// step (a symbolic link at its place is followed, so a file kept elsewhere is changed there);
// every other line stays as it was. A line is of a folder when its URI (the text before the first
// space) is the folder's. Both throw std::system_error when the file cannot be read or written.

// Adds the folder's line at the end unless the file has one.
void addBookmark(const std::filesystem::path& file, const std::filesystem::path& folder);
// Removes every line of a folder at or below `folder`.
void removeBookmarksBelow(const std::filesystem::path& file, const std::filesystem::path& folder);

}  // namespace tarnwick::brastel
