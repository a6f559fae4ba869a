// Reads and writes on a file descriptor that go on after a signal interrupts them or the kernel
// moves fewer bytes than asked, and report any other failure by its errno.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tarnwick::platform {

// Writes every byte at the descriptor's position. Throws std::system_error with the errno of the
// failing write and `what` as its message.
void writeAll(int fd, std::span<const std::byte> bytes, std::string_view what = "write");
void writeAll(int fd, std::string_view bytes, std::string_view what = "write");

// Reads up to `into.size()` bytes at `offset` without moving the descriptor's position, and
// returns how many were read: fewer only at the end of the file. Throws std::system_error with
// the errno of the failing read and `what` as its message.
std::size_t readAt(int fd, std::span<std::byte> into, std::int64_t offset,
                   std::string_view what = "read");
std::size_t readAt(int fd, std::span<char> into, std::int64_t offset,
                   std::string_view what = "read");

// Every byte from the descriptor's position to the end of the file. Throws std::system_error
// with the errno of the failing read and `what` as its message.
std::string readToEnd(int fd, std::string_view what = "read");

}  // namespace tarnwick::platform
