// Where a download writes: a hidden partial file of its own beside the destination, private to the
// user, moved to a free name only once the device file is complete. An existing file is never
// appended to or replaced, and only the partial file made for the same device file is continued.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace tarnwick::app {

// The partial file in `folder` for one device file; the same identity always gives the same name,
// and a different one (another device, drive, path or version) another name.
std::filesystem::path partialDownloadPath(const std::filesystem::path& folder,
                                          const std::string& identity);

// What is at a partial file's path. It is continued only when it is a regular file (not a link)
// owned by this user with mode 0600; anything else there is `foreign` and left alone.
struct PartialFile {
    enum class State { absent, continuable, foreign };
    State state = State::absent;
    std::int64_t size = 0;  // of a continuable one
};
PartialFile inspectPartial(const std::filesystem::path& partial);

// Creates an empty partial file, exclusively and with mode 0600. Throws std::system_error (EEXIST
// when something is there already).
void createPartial(const std::filesystem::path& partial);

// Gives a partial file of this user mode 0600 again, without following a link: a client that
// started the file over may have made it with the usual mode. Does nothing to anything else.
void keepPartialPrivate(const std::filesystem::path& partial);

// The n-th candidate name the file manager would offer: "report.pdf", "report (2).pdf", ...
std::string numberedName(const std::string& name, int n);

// The file-system calls that publishing makes, replaceable so that a test can play a file system
// that refuses some of them. Each answers as its system call does: 0, or -1 with errno set.
int systemRenameNoReplace(const char* from, const char* to);
int systemLink(const char* from, const char* to);
struct PublishCalls {
    std::function<int(const char* from, const char* to)> renameNoReplace = systemRenameNoReplace;
    std::function<int(const char* from, const char* to)> link = systemLink;
};

// Moves the finished partial file to `name` in `folder`, or to the first free numbered name when
// that is taken, without ever replacing a file, and gives it the mode a new file gets; returns the
// path it now has. Throws std::filesystem::filesystem_error.
std::filesystem::path publishDownload(const std::filesystem::path& partial,
                                      const std::filesystem::path& folder, const std::string& name,
                                      const PublishCalls& calls = {});

}  // namespace tarnwick::app
