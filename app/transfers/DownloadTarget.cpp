// The partial file's name beside the destination and its rename to a free name once complete.
#include "app/transfers/DownloadTarget.h"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "kit/CRC32.h"

namespace tarnwick::app {

std::filesystem::path partialDownloadPath(const std::filesystem::path& folder,
                                          const std::string& identity) {
    // The CRCs of the identity and of its reverse make a 64-bit tag: enough to keep the partial
    // files of different device files apart in one folder, short enough for any name limit.
    kit::CRC32 forward;
    forward.update(identity);
    kit::CRC32 backward;
    backward.update(std::string(identity.rbegin(), identity.rend()));
    char tag[32];
    std::snprintf(tag, sizeof tag, "%08x%08x", forward.value(), backward.value());
    return folder / (std::string(".tarnwick-") + tag + ".part");
}

std::string numberedName(const std::string& name, int n) {
    if (n <= 1) {
        return name;
    }
    const std::size_t dot = name.rfind('.');
    const bool hasExtension = dot != std::string::npos && dot > 0 && dot + 1 < name.size();
    const std::string stem = hasExtension ? name.substr(0, dot) : name;
    const std::string extension = hasExtension ? name.substr(dot) : std::string();
    return stem + " (" + std::to_string(n) + ")" + extension;
}

std::filesystem::path publishDownload(const std::filesystem::path& partial,
                                      const std::filesystem::path& folder,
                                      const std::string& name) {
    for (int n = 1;; ++n) {
        const std::filesystem::path target = folder / numberedName(name, n);
        // RENAME_NOREPLACE: a file that appears under the name meanwhile is never overwritten.
        if (::renameat2(AT_FDCWD, partial.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) ==
            0) {
            return target;
        }
        if (errno != EEXIST || n >= 10000) {
            throw std::filesystem::filesystem_error(
                "cannot move the downloaded file into place", partial, target,
                std::error_code(errno, std::generic_category()));
        }
    }
}

}  // namespace tarnwick::app
