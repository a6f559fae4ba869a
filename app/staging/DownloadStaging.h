// The download staging folder: every file fetched from an SFTP server or an SMB share for a drag
// or a sync run is copied into a folder of its own (named by a new UUID) directly inside one root,
// so that removing a copy's folder removes that copy alone. The root lies in the user's private
// temporary folder, never in the shared /tmp.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

namespace tarnwick::app {

// privateTempDir()/"TarnwickSMB", computed once per process; not created here. Throws when the
// private temporary folder is unsafe or cannot be made (and computes it again on the next call).
std::filesystem::path downloadTempRoot();

// Creates a new, empty per-copy folder (and the root when missing, 0700), and returns it. The
// caller writes the copy into it under the file's name. Throws std::filesystem::filesystem_error
// or platform::UnsafeFolderError when the root is not a private folder of this user.
std::filesystem::path makeDownloadTempFolder();

// A staged copy named `name` in a new per-copy folder (made as makeDownloadTempFolder does),
// written by `fill`, which gets the copy's path. When fill throws (a failed or cancelled fetch),
// the folder goes again with whatever was written into it, and the exception passes on.
std::filesystem::path stageTempCopy(const std::string& name,
                                    const std::function<void(const std::filesystem::path&)>& fill);

// True when the path, with "." and ".." resolved, lies below the root (the root itself does not).
// Never fails.
bool isInsideDownloadTempRoot(const std::filesystem::path& path);

// Removes the per-copy folder holding a staged copy: only when the copy's folder lies directly
// inside the root, so neither the root nor any other copy can go with it. Anything else is left
// alone. Never fails toward its caller.
void removeTempCopy(const std::filesystem::path& path);

// Removes the root with everything in it; a missing root is no failure. Never fails.
void removeDownloadTempRoot();

}  // namespace tarnwick::app
