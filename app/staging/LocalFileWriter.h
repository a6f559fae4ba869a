// A local file that a remote copy is written into: created new and owner-only (never an existing
// file, never through a symbolic link), written in full, closed once.
#pragma once

#include <fcntl.h>

#include <cerrno>
#include <filesystem>
#include <span>
#include <string>
#include <system_error>

#include "platform/FileIO.h"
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
        platform::writeAll(fd_.get(), bytes, writeError_);
    }

    void close() noexcept { fd_.reset(); }

private:
    std::filesystem::path path_;
    std::string writeError_ = "could not write " + path_.string();
    platform::UniqueFd fd_;
};

}  // namespace tarnwick::app
