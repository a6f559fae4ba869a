// Where a download writes: a hidden partial file of its own beside the destination, renamed to a
// free name only once the device file is complete. An existing file is never appended to or
// replaced, and only the partial file made for the same device file is ever continued.
#pragma once

#include <filesystem>
#include <string>

namespace tarnwick::app {

// The partial file in `folder` for one device file; the same identity always gives the same name,
// and a different one (another device, drive, path or version) another name.
std::filesystem::path partialDownloadPath(const std::filesystem::path& folder,
                                          const std::string& identity);

// The n-th candidate name the file manager would offer: "report.pdf", "report (2).pdf", ...
std::string numberedName(const std::string& name, int n);

// Moves the finished partial file to `name` in `folder`, or to the first free numbered name when
// that is taken, without ever replacing a file; returns the path it now has. Throws
// std::filesystem::filesystem_error.
std::filesystem::path publishDownload(const std::filesystem::path& partial,
                                      const std::filesystem::path& folder, const std::string& name);

}  // namespace tarnwick::app
