// Small file helpers: whole-file reads, atomic replacement of a file's contents, random ids.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::platform {

// Replaces the file's contents so that a reader sees either the old or the new bytes, never
// half of them, and the new bytes survive a crash once this returns: a temporary file in the
// same folder is written, flushed to disk and renamed over the file, then the folder is flushed.
// With a mode the file gets exactly that mode; without one an existing file keeps its mode and a
// new one gets 0600. A symbolic link at the path is replaced, not followed. Throws
// std::system_error; when the new bytes could not be written the old file is untouched and no
// temporary file is left behind (a failure to flush the folder after the rename is thrown too,
// since the change may then not survive a crash).
void atomicReplace(const std::filesystem::path& path, std::string_view bytes,
                   std::optional<mode_t> mode = std::nullopt);
struct ReplaceOptions {
    // Exactly this mode; none: an existing file keeps its mode and a new one gets 0600.
    std::optional<mode_t> mode;
    // Flushed to disk, the file and then its folder, before returning. Without, the new bytes
    // survive the process's end at once and the machine's once the kernel has written them back
    // or the caller flushed them (syncFile, syncFolder).
    bool durable = true;
};
void atomicReplace(const std::filesystem::path& path, std::string_view bytes,
                   const ReplaceOptions& options);

// Flushes the file's bytes to disk (fdatasync). Throws std::system_error, with ENOENT when the
// file is gone.
void syncFile(const std::filesystem::path& path);
// Flushes the folder's entries (the names made, renamed or removed in it) to disk. Throws
// std::system_error.
void syncFolder(const std::filesystem::path& folder);

// The whole file's bytes. Throws std::system_error with the errno of the failing call, so that a
// missing file is told apart by `code() == std::errc::no_such_file_or_directory`. With `info`,
// it receives the fstat of the file that was read (not of whatever is at the path by then).
std::string readFile(const std::filesystem::path& path, struct stat* info = nullptr);

// Creates the folder and every missing folder above it, each new one with the given mode (XDG
// folders are private to the user). Existing folders are left as they are. Throws
// std::system_error, also when an entry on the way is not a folder.
void createFolders(const std::filesystem::path& path, mode_t mode = 0700);

// Moves a file whose contents could not be decoded out of the way, to "<file>.corrupt-<UTC time>"
// (with "-2", "-3"... when a copy moved aside in the same second exists; an earlier copy is never
// replaced), and returns where it went. Throws std::system_error, with ENOENT when the file is
// already gone.
std::filesystem::path moveAsideCorrupt(const std::filesystem::path& path);

// A new random (version 4) UUID as 36 upper-case characters, e.g.
// "1B4E28BA-2FA1-41D2-883F-0016D3CCA427".
std::string randomUUIDString();
// Whether the text is a UUID in its standard 36-character form (hex digits of either case, the
// four dashes in place).
bool isUUIDText(std::string_view text);

}  // namespace tarnwick::platform
