// The partial file's name beside the destination and its rename to a free name once complete.
#include "app/transfers/DownloadTarget.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <system_error>
#include <vector>

#include "kit/CRC32.h"
#include "platform/FileIO.h"
#include "platform/UniqueFd.h"

namespace tarnwick::app {
namespace {

[[noreturn]] void fail(const char* what, const std::filesystem::path& from,
                       const std::filesystem::path& to, int error) {
    throw std::filesystem::filesystem_error(what, from, to,
                                            std::error_code(error, std::generic_category()));
}

// The mode a new file of this process gets: 0644 less the file creation mask, read from the
// process status since umask() can only be read by changing it. Private when it cannot be read.
mode_t newFileMode() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("Umask:", 0) == 0) {
            return static_cast<mode_t>(0644 & ~std::stoul(line.substr(6), nullptr, 8));
        }
    }
    return 0600;
}

// Copies every byte of `from` to `to`.
void copyBytes(int from, int to) {
    std::vector<char> buffer(1 << 20);
    for (std::int64_t offset = 0;;) {
        const std::size_t got = platform::readAt(from, buffer, offset);
        if (got == 0) {
            return;
        }
        platform::writeAll(to, std::string_view(buffer.data(), got));
        offset += static_cast<std::int64_t>(got);
    }
}

bool renameUnsupported(int error) {
    return error == EINVAL || error == ENOSYS || error == ENOTSUP || error == EOPNOTSUPP;
}

bool linksRefused(int error) {
    return error == EPERM || error == ENOSYS || error == ENOTSUP || error == EOPNOTSUPP ||
           error == EMLINK || error == EXDEV;
}

}  // namespace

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

PartialFile inspectPartial(const std::filesystem::path& partial) {
    struct stat st {};
    if (::lstat(partial.c_str(), &st) != 0) {
        return errno == ENOENT ? PartialFile{} : PartialFile{PartialFile::State::foreign, 0};
    }
    if (S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 07777) == 0600) {
        return {PartialFile::State::continuable, static_cast<std::int64_t>(st.st_size)};
    }
    return {PartialFile::State::foreign, 0};
}

void createPartial(const std::filesystem::path& partial) {
    const platform::UniqueFd fd(
        ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
        throw std::system_error(errno, std::generic_category(),
                                "cannot create the partial file " + partial.string());
    }
}

void keepPartialPrivate(const std::filesystem::path& partial) {
    const platform::UniqueFd fd(
        ::open(partial.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (fd && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid()) {
        ::fchmod(fd.get(), 0600);
    }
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

int systemRenameNoReplace(const char* from, const char* to) {
    return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
}

int systemLink(const char* from, const char* to) {
    return ::link(from, to);
}

// Publishing never replaces a file at a candidate name; each way fails with EEXIST when the name
// is taken, and the next numbered name is tried the same way:
//   rename with RENAME_NOREPLACE
//     -> EINVAL and the like (NFS, FUSE): hard link to the name, then unlink the partial
//          -> EPERM and the like (links refused): create the name with O_CREAT|O_EXCL, copy
//             the partial's bytes into it, then unlink the partial
// The partial gets the usual mode first: it was kept private to the user while it grew.
std::filesystem::path publishDownload(const std::filesystem::path& partial,
                                      const std::filesystem::path& folder, const std::string& name,
                                      const PublishCalls& calls) {
    const platform::UniqueFd source(::open(partial.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!source) {
        fail("cannot open the downloaded file", partial, folder, errno);
    }
    struct stat st {};
    if (::fstat(source.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        fail("the downloaded file is not a regular file", partial, folder, EINVAL);
    }
    const mode_t mode = newFileMode();
    ::fchmod(source.get(), mode);
    enum class Way { rename, link, copy } way = Way::rename;
    for (int n = 1; n <= 10000;) {
        const std::filesystem::path target = folder / numberedName(name, n);
        if (way == Way::rename) {
            if (calls.renameNoReplace(partial.c_str(), target.c_str()) == 0) {
                return target;
            }
            if (renameUnsupported(errno)) {
                way = Way::link;
                continue;
            }
        } else if (way == Way::link) {
            if (calls.link(partial.c_str(), target.c_str()) == 0) {
                ::unlink(partial.c_str());
                return target;
            }
            if (linksRefused(errno)) {
                way = Way::copy;
                continue;
            }
        } else {
            platform::UniqueFd copy(
                ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
            if (copy) {
                try {
                    copyBytes(source.get(), copy.get());
                } catch (const std::system_error& e) {
                    ::unlink(target.c_str());
                    fail("cannot copy the downloaded file into place", partial, target,
                         e.code().value());
                }
                if (copy.close() != 0) {
                    const int error = errno;
                    ::unlink(target.c_str());
                    fail("cannot copy the downloaded file into place", partial, target, error);
                }
                ::unlink(partial.c_str());
                return target;
            }
        }
        if (errno != EEXIST) {
            fail("cannot move the downloaded file into place", partial, target, errno);
        }
        ++n;
    }
    fail("cannot move the downloaded file into place", partial, folder, EEXIST);
}

}  // namespace tarnwick::app
