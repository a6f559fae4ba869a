// One file's contents on their way from the device into the content cache: the bytes written so
// far are read at once, a read past them waits for them (or the end, or a failure), and every
// reader of the file at that version shares the one fetch.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "brastel/ContentCache.h"
#include "brastel/Fuse.h"
#include "platform/fileprovider/Progress.h"

namespace tarnwick::brastel {

// The life of a fetch:
//
//   running ── bytesWritten(file, n) ... ──┬── succeeded(file, version) ── complete
//     │  (the first report opens the file) │     (opened if not yet, put into the cache pinned
//     │                                    │      while it has users, its name the cache's now)
//     └── last user detached: cancelled ───┴── failed(errno) ── failed (every read EIO)
//
// Readers hold the file open by its descriptor, so its move into the cache, or its removal after
// a failure, never changes what they read; a reader never reads past the bytes reported written.
class StreamedFetch : public std::enable_shared_from_this<StreamedFetch> {
public:
    struct Options {
        ContentCache* cache = nullptr;
        std::string key;      // the cache's key of the file
        std::string version;  // the content version asked for
    };
    explicit StreamedFetch(Options options);
    ~StreamedFetch();
    StreamedFetch(const StreamedFetch&) = delete;
    StreamedFetch& operator=(const StreamedFetch&) = delete;

    const std::string& version() const { return options_.version; }

    // The fetch's progress, cancelled when the last user leaves a running fetch.
    void setProgress(fileprovider::ProgressPtr progress);
    // Counts a user in; false when the fetch is ended, failed or cancelled (the caller looks in
    // the cache again or starts another fetch).
    bool attach();
    // The last user of a running fetch cancels it; of a complete one, unpins its cache entry.
    void detach();
    // Cancels the fetch for every user (the device stopped sending).
    void cancel();

    // From the extension's thread.
    void bytesWritten(const std::filesystem::path& file, std::int64_t written);
    // The fetch ended with the whole file at `file`, of the content version `version`: it goes
    // into the cache (the readers go on reading it there). Throws nothing.
    void succeeded(const std::filesystem::path& file, const std::string& version);
    void failed(int errnoValue);

    // Waits until the first `end` bytes can be read or the whole file is there. Answers 0, the
    // failure's errno, EINTR when the kernel interrupts the request, or ETIMEDOUT when no byte
    // arrived for `stall`.
    int waitFor(Request& request, std::int64_t end, std::chrono::milliseconds stall);
    // How many of the file's first bytes may be read, and at `fd` the descriptor to read them
    // from (open as long as the fetch lives). A reader never reads past them: the rest of a
    // block may be on its way.
    std::int64_t readable(int& fd) const;
    // The whole file's size: the complete file's, else the size the download announced (its
    // progress counts bytes once the first block is in); none when not known yet.
    std::optional<std::int64_t> size() const;
    // The descriptor of the whole file once waitFor answered 0 for all of it; -1 before.
    int completeFd() const;

private:
    enum class State { running, complete, failed };
    // Opens the file for the readers when it is not open yet. Under mutex_.
    void openLocked(const std::filesystem::path& file);

    Options options_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    State state_ = State::running;
    int errno_ = 0;
    int fd_ = -1;
    std::int64_t written_ = 0;
    int users_ = 0;
    bool cancelled_ = false;
    bool pinned_ = false;
    fileprovider::ProgressPtr progress_;
};

}  // namespace tarnwick::brastel
