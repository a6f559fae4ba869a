// The retrying read and write loops over read(2), pread(2) and write(2).
#include "platform/FileIO.h"

#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace tarnwick::platform {

namespace {

[[noreturn]] void throwErrno(int error, std::string_view what) {
    throw std::system_error(error, std::generic_category(), std::string(what));
}

}  // namespace

void writeAll(int fd, std::string_view bytes, std::string_view what) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            throwErrno(errno, what);
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

void writeAll(int fd, std::span<const std::byte> bytes, std::string_view what) {
    writeAll(fd, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), what);
}

std::size_t readAt(int fd, std::span<char> into, std::int64_t offset, std::string_view what) {
    std::size_t got = 0;
    while (got < into.size()) {
        const ssize_t n = ::pread(fd, into.data() + got, into.size() - got,
                                  static_cast<off_t>(offset) + static_cast<off_t>(got));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            throwErrno(errno, what);
        }
        if (n == 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    return got;
}

std::size_t readAt(int fd, std::span<std::byte> into, std::int64_t offset, std::string_view what) {
    return readAt(fd, std::span<char>(reinterpret_cast<char*>(into.data()), into.size()), offset,
                  what);
}

std::string readToEnd(int fd, std::string_view what) {
    std::string bytes;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            throwErrno(errno, what);
        }
        if (n == 0) {
            return bytes;
        }
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
}

}  // namespace tarnwick::platform
