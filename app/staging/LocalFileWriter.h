// A local file that a remote copy is written into: created new and owner-only (never an existing
// file, never through a symbolic link), written in full, closed once.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <span>
#include <system_error>

#include "platform/UniqueFd.h"

namespace tarnwick::app {

class LocalFileWriter {
public:
    explicit LocalFileWriter(const std::filesystem::path& path)
        : path_(path),
          fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)) {
        if (!fd_) {
            throw std::system_error(errno, std::generic_category(),
                                    "could not create " + path.string());
        }
    }

    void write(std::span<const std::byte> bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                throw std::system_error(errno, std::generic_category(),
                                        "could not write " + path_.string());
            }
            bytes = bytes.subspan(static_cast<std::size_t>(n));
        }
    }

    void close() noexcept { fd_.reset(); }

private:
    std::filesystem::path path_;
    platform::UniqueFd fd_;
};

}  // namespace tarnwick::app
