// The CRC-32 of a file's bytes, in slices on a few threads, joined with CRC32::combine.
//
// A pass runs as: split [0, length) into equal slices (each at least the smallest worth a thread)
// -> one thread per slice reads it in large blocks and hashes them, adding each block to a shared
// count
// -> the calling thread reports that count as it moves and waits for every slice -> the slices'
// values are joined in order up to the first slice that met the end of the file.
#include "kit/FileCRC32.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "kit/CRC32.h"
#include "platform/Cancelled.h"
#include "platform/FileIO.h"

namespace tarnwick::kit {

namespace {

struct Slice {
    std::int64_t begin = 0;
    std::int64_t end = 0;
    CRC32 crc;
    std::int64_t hashed = 0;
    bool shortRead = false;  // the file ended inside this slice
};

// What the slices' threads and the calling thread share.
struct Pass {
    std::mutex mutex;
    std::condition_variable changed;
    std::atomic<std::int64_t> hashed{0};
    int running = 0;
    std::exception_ptr error;
};

void hashSlice(int fd, Slice& slice, std::size_t readBytes, Pass& pass, std::stop_token stop) {
    std::vector<char> block(readBytes);
    std::int64_t at = slice.begin;
    while (at < slice.end) {
        if (stop.stop_requested()) {
            throw platform::Cancelled();
        }
        const auto want =
            static_cast<std::size_t>(std::min<std::int64_t>(slice.end - at, readBytes));
        const std::size_t got = platform::readAt(fd, std::span(block.data(), want), at);
        slice.crc.update(block.data(), got);
        at += static_cast<std::int64_t>(got);
        slice.hashed += static_cast<std::int64_t>(got);
        {
            std::lock_guard lock(pass.mutex);
            pass.hashed.fetch_add(static_cast<std::int64_t>(got));
        }
        pass.changed.notify_all();
        if (got < want) {
            slice.shortRead = true;
            return;
        }
    }
}

}  // namespace

FileCRC32 fileChecksum(int fd, std::int64_t length, const FileCRC32Options& options,
                       std::stop_token stop) {
    const std::size_t readBytes = std::max<std::size_t>(options.readBytes, 4096);
    const int processors = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    const std::int64_t count =
        std::clamp<std::int64_t>(length / std::max<std::int64_t>(1, options.minSliceBytes), 1,
                                 std::max(1, std::min(options.threads, processors)));
    std::vector<Slice> slices(static_cast<std::size_t>(count));
    const std::int64_t step = length / count;
    for (std::int64_t i = 0; i < count; ++i) {
        slices[i].begin = i * step;
        slices[i].end = i + 1 == count ? length : (i + 1) * step;
    }

    Pass pass;
    if (count == 1) {
        Slice& only = slices.front();
        std::vector<char> block(readBytes);
        std::int64_t reported = 0;
        while (only.hashed < length) {
            if (stop.stop_requested()) {
                throw platform::Cancelled();
            }
            const auto want =
                static_cast<std::size_t>(std::min<std::int64_t>(length - only.hashed, readBytes));
            const std::size_t got =
                platform::readAt(fd, std::span(block.data(), want), only.hashed);
            only.crc.update(block.data(), got);
            only.hashed += static_cast<std::int64_t>(got);
            if (got > 0 && options.progress && only.hashed != reported) {
                reported = only.hashed;
                options.progress(reported);
            }
            if (got < want) {
                break;
            }
        }
        return {only.crc.value(), only.hashed};
    }

    std::vector<std::jthread> threads;
    threads.reserve(slices.size());
    pass.running = static_cast<int>(slices.size());
    std::stop_source abandon;  // the calling thread's own stop, or a failed slice
    for (Slice& slice : slices) {
        threads.emplace_back([&, fd, readBytes] {
            try {
                std::stop_callback forward(stop, [&] { abandon.request_stop(); });
                hashSlice(fd, slice, readBytes, pass, abandon.get_token());
            } catch (...) {
                std::lock_guard lock(pass.mutex);
                if (!pass.error) {
                    pass.error = std::current_exception();
                }
                abandon.request_stop();
            }
            std::lock_guard lock(pass.mutex);
            --pass.running;
            pass.changed.notify_all();
        });
    }
    std::int64_t reported = 0;
    for (;;) {
        std::unique_lock lock(pass.mutex);
        pass.changed.wait(lock,
                          [&] { return pass.running == 0 || pass.hashed.load() != reported; });
        const bool done = pass.running == 0;
        const std::int64_t now = pass.hashed.load();
        lock.unlock();
        if (now != reported) {
            reported = now;
            if (options.progress) {
                try {
                    options.progress(reported);
                } catch (...) {
                    abandon.request_stop();
                    threads.clear();
                    throw;
                }
            }
        }
        if (stop.stop_requested()) {
            abandon.request_stop();
            threads.clear();
            throw platform::Cancelled();
        }
        if (done) {
            break;
        }
    }
    threads.clear();
    if (pass.error) {
        std::rethrow_exception(pass.error);
    }

    FileCRC32 out{slices.front().crc.value(), slices.front().hashed};
    bool ended = slices.front().shortRead;
    for (std::size_t i = 1; i < slices.size() && !ended; ++i) {
        out.value = CRC32::combine(out.value, slices[i].crc.value(), slices[i].hashed);
        out.hashed += slices[i].hashed;
        ended = slices[i].shortRead;
    }
    return out;
}

}  // namespace tarnwick::kit
