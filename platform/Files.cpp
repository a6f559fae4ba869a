// File helpers over POSIX calls, with every error reported by its errno.
#include "platform/Files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <system_error>

#include "platform/FileIO.h"
#include "platform/UniqueFd.h"

namespace tarnwick::platform {

namespace {

[[noreturn]] void throwErrno(int error, const std::string& what,
                             const std::filesystem::path& path) {
    throw std::system_error(error, std::generic_category(), what + " " + path.string());
}

}  // namespace

void syncFolder(const std::filesystem::path& folder) {
    UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) {
        throwErrno(errno, "open folder", folder);
    }
    if (::fsync(dir.get()) != 0) {
        throwErrno(errno, "fsync folder", folder);
    }
}

void syncFile(const std::filesystem::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd.get() < 0) {
        throwErrno(errno, "open", path);
    }
    if (::fdatasync(fd.get()) != 0) {
        throwErrno(errno, "fdatasync", path);
    }
}

void atomicReplace(const std::filesystem::path& path, std::string_view bytes,
                   std::optional<mode_t> mode) {
    atomicReplace(path, bytes, ReplaceOptions{.mode = mode});
}

void atomicReplace(const std::filesystem::path& path, std::string_view bytes,
                   const ReplaceOptions& options) {
    const auto& mode = options.mode;
    std::filesystem::path folder = path.parent_path();
    if (folder.empty()) {
        folder = ".";
    }
    mode_t finalMode = 0600;
    if (mode) {
        finalMode = *mode;
    } else {
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0) {
            finalMode = st.st_mode & 07777;
        } else if (errno != ENOENT) {
            throwErrno(errno, "stat", path);
        }
    }

    std::string temp = (folder / ("." + path.filename().string() + ".tmp-XXXXXX")).string();
    UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
    if (fd.get() < 0) {
        throwErrno(errno, "create temporary file for", path);
    }
    try {
        if (::fchmod(fd.get(), finalMode) != 0) {
            throwErrno(errno, "chmod", temp);
        }
        writeAll(fd.get(), bytes, "write " + temp);
        if (options.durable && ::fsync(fd.get()) != 0) {
            throwErrno(errno, "fsync", temp);
        }
        if (fd.close() != 0) {
            throwErrno(errno, "close", temp);
        }
        if (::rename(temp.c_str(), path.c_str()) != 0) {
            throwErrno(errno, "rename onto", path);
        }
    } catch (...) {
        ::unlink(temp.c_str());
        throw;
    }
    if (options.durable) {
        syncFolder(folder);
    }
}

std::string readFile(const std::filesystem::path& path, struct stat* info) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        throwErrno(errno, "open", path);
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        throwErrno(errno, "stat", path);
    }
    if (info != nullptr) {
        *info = st;
    }
    return readToEnd(fd.get(), "read " + path.string());
}

void createFolders(const std::filesystem::path& path, mode_t mode) {
    std::filesystem::path current;
    for (const auto& part : path.lexically_normal()) {
        current /= part;
        if (part.empty() || part == "/" || part == "." || part == "..") {
            continue;
        }
        if (::mkdir(current.c_str(), mode) == 0) {
            continue;
        }
        int error = errno;
        struct stat st {};
        if (error == EEXIST && ::stat(current.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            continue;
        }
        throwErrno(error == EEXIST ? ENOTDIR : error, "create folder", current);
    }
}

std::filesystem::path moveAsideCorrupt(const std::filesystem::path& path) {
    std::time_t now = std::time(nullptr);
    struct tm tm {};
    ::gmtime_r(&now, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
    const std::string base = path.string() + ".corrupt-" + stamp;
    std::string target = base;
    for (int n = 2;; ++n) {
        if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
            return target;
        }
        if (errno != EEXIST) {
            throwErrno(errno, "move aside", path);
        }
        target = base + "-" + std::to_string(n);
    }
}

std::string randomUUIDString() {
    uuid_t id;
    uuid_generate_random(id);
    char text[37];
    uuid_unparse_upper(id, text);
    return std::string(text, 36);
}

bool isUUIDText(std::string_view text) {
    if (text.size() != 36) {
        return false;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) {
            return false;
        }
    }
    return true;
}

}  // namespace tarnwick::platform
