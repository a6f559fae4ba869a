// The CRC-32 of a file's bytes, hashed in slices on a few threads at once and joined in order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <stop_token>

namespace tarnwick::kit {

struct FileCRC32 {
    std::uint32_t value = 0;
    // The bytes the value covers: the length asked for, or less when the file ended sooner.
    std::int64_t hashed = 0;
};

struct FileCRC32Options {
    // Slices hashed at once, at most one per processor; a file too small to split well is hashed
    // by the calling thread alone. Reading the file, not hashing it, is what the threads share out.
    int threads = 8;
    // Bytes each read asks for.
    std::size_t readBytes = 1024 * 1024;
    // The smallest slice worth a thread of its own.
    std::int64_t minSliceBytes = 32LL * 1024 * 1024;
    // Called on the calling thread with the bytes hashed so far, whenever that count moves.
    std::function<void(std::int64_t hashed)> progress;
};

// The CRC-32 of the first `length` bytes of the file, read at their offsets (the descriptor's
// position is neither used nor moved). When the file is shorter, the value covers the bytes up
// to its end, as one pass from the start would. Throws std::system_error for a failed read and
// platform::Cancelled once `stop` is requested.
FileCRC32 fileChecksum(int fd, std::int64_t length, const FileCRC32Options& options,
                       std::stop_token stop = {});

}  // namespace tarnwick::kit
