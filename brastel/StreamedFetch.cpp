// A shared fetch: its state under one lock, its waiters woken by every report.
#include "brastel/StreamedFetch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tarnwick::brastel {

// Shares one download among many readers: the downloading side reports bytes and the end, while
// readers block in waitFor and then read through one descriptor. All state lies under mutex_, and
// changes a waiter may depend on notify changed_. A user counts itself in with attach and out with
// detach; the last one out cancels a running fetch or unpins a finished one's cache entry. Calls
// to the progress's cancel and the cache's unpin are made without the lock.
StreamedFetch::StreamedFetch(Options options) : options_(std::move(options)) {}

StreamedFetch::~StreamedFetch() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

void StreamedFetch::setProgress(fileprovider::ProgressPtr progress) {
    std::unique_lock lock(mutex_);
    if (state_ != State::running) {
        // Answered at once: nothing is left to cancel.
        lock.unlock();
        return;
    }
    progress_ = progress;
    // A cancel that came before the progress was known could only set the flag, so it is passed on
    // here. The lock goes first, because a cancellation handler that reports back into this fetch
    // would need mutex_.
    if (cancelled_ && progress) {
        lock.unlock();
        progress->cancel();
    }
}

bool StreamedFetch::attach() {
    std::lock_guard lock(mutex_);
    if (state_ != State::running || cancelled_) {
        return false;
    }
    ++users_;
    return true;
}

void StreamedFetch::detach() {
    std::unique_lock lock(mutex_);
    if (--users_ > 0) {
        return;
    }
    // Clearing pinned_ under the lock makes sure the one pin taken by succeeded is given back only
    // once.
    if (state_ == State::complete && pinned_) {
        pinned_ = false;
        lock.unlock();
        options_.cache->unpin(options_.key);
        return;
    }
    if (state_ == State::running) {
        lock.unlock();
        cancel();
    }
}

void StreamedFetch::cancel() {
    fileprovider::ProgressPtr progress;
    {
        std::lock_guard lock(mutex_);
        if (state_ != State::running || cancelled_) {
            return;
        }
        // state_ stays running until the download reports its end; the flag alone already turns
        // new users away and wakes waiters with EIO.
        cancelled_ = true;
        progress = progress_;
        changed_.notify_all();
    }
    if (progress) {
        progress->cancel();
    }
}

// A failed open leaves fd_ at -1, so the next report tries again.
void StreamedFetch::openLocked(const std::filesystem::path& file) {
    if (fd_ < 0) {
        fd_ = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    }
}

void StreamedFetch::bytesWritten(const std::filesystem::path& file, std::int64_t written) {
    std::lock_guard lock(mutex_);
    if (state_ != State::running) {
        return;
    }
    openLocked(file);
    // The count only grows, and only once a descriptor exists: after a report of 8192, one of 4096
    // changes nothing.
    if (fd_ >= 0 && written > written_) {
        written_ = written;
        changed_.notify_all();
    }
}

void StreamedFetch::succeeded(const std::filesystem::path& file, const std::string& version) {
    // Dropped after the lock: nothing is left to cancel, and its handler may hold this fetch.
    fileprovider::ProgressPtr ended;
    std::lock_guard lock(mutex_);
    ended.swap(progress_);
    struct stat held {};
    struct stat finished {};
    // Inode and device together identify a file; if either differs, the open descriptor belongs to
    // an earlier file of that path.
    if (fd_ >= 0 && (::fstat(fd_, &held) != 0 || ::stat(file.c_str(), &finished) != 0 ||
                     held.st_ino != finished.st_ino || held.st_dev != finished.st_dev)) {
        // The download made its file again after the first reports: read the one it finished.
        ::close(fd_);
        fd_ = -1;
    }
    openLocked(file);
    // Without a descriptor no reader could be served, so even a finished download counts as
    // failed.
    if (fd_ < 0) {
        std::error_code ignored;
        std::filesystem::remove(file, ignored);
        state_ = State::failed;
        errno_ = EIO;
        changed_.notify_all();
        return;
    }
    // Pinned while it has users, so that eviction never takes a file being read; the put happens
    // under the lock, so a user that comes later finds the fetch complete and opens the cache's
    // entry itself.
    const bool pin = users_ > 0;
    try {
        options_.cache->put(options_.key, version, file, pin ? 1 : 0);
        pinned_ = pin;
    } catch (const std::exception&) {
        // Not cached; the readers still hold the whole file.
        std::error_code ignored;
        std::filesystem::remove(file, ignored);
    }
    state_ = State::complete;
    changed_.notify_all();
}

void StreamedFetch::failed(int errnoValue) {
    fileprovider::ProgressPtr ended;
    std::lock_guard lock(mutex_);
    ended.swap(progress_);
    // A fetch that has already ended keeps its first outcome.
    if (state_ != State::running) {
        return;
    }
    state_ = State::failed;
    // Zero would make waitFor report success, so it becomes EIO.
    errno_ = errnoValue != 0 ? errnoValue : EIO;
    changed_.notify_all();
}

int StreamedFetch::waitFor(Request& request, std::int64_t end, std::chrono::milliseconds stall) {
    // Shared with the handler, so the flag stays valid even if the handler outlasts this call. It
    // is written under mutex_, which keeps an interrupt from slipping in between the check and the
    // wait.
    auto interrupted = std::make_shared<bool>(false);
    request.onInterrupt([self = shared_from_this(), interrupted] {
        std::lock_guard lock(self->mutex_);
        *interrupted = true;
        self->changed_.notify_all();
    });
    std::unique_lock lock(mutex_);
    for (;;) {
        if (state_ == State::failed) {
            return errno_;
        }
        if (cancelled_) {
            return EIO;
        }
        // Bytes already there win over an interrupt. A complete file satisfies an end beyond its
        // size too, so a read across the end of the file does not hang.
        if (state_ == State::complete || (fd_ >= 0 && written_ >= end)) {
            return 0;
        }
        if (*interrupted) {
            return EINTR;
        }
        const std::int64_t seen = written_;
        // The stall limit starts afresh whenever written_ grows: with a limit of 30 seconds, a
        // block every 20 seconds never times out, however long the whole wait lasts.
        if (!changed_.wait_for(lock, stall, [&] {
                return state_ != State::running || cancelled_ || written_ != seen || *interrupted;
            })) {
            return ETIMEDOUT;
        }
    }
}

std::int64_t StreamedFetch::readable(int& fd) const {
    std::lock_guard lock(mutex_);
    fd = fd_;
    if (fd_ < 0) {
        return 0;
    }
    // The last report may fall short of the finished file, so its real size is asked for.
    if (state_ == State::complete) {
        struct stat st {};
        return ::fstat(fd_, &st) == 0 ? static_cast<std::int64_t>(st.st_size) : 0;
    }
    return written_;
}

std::optional<std::int64_t> StreamedFetch::size() const {
    std::lock_guard lock(mutex_);
    if (state_ == State::complete && fd_ >= 0) {
        struct stat st {};
        return ::fstat(fd_, &st) == 0 ? std::optional<std::int64_t>(st.st_size) : std::nullopt;
    }
    if (state_ == State::running && progress_ && progress_->completedUnitCount() > 0) {
        return progress_->totalUnitCount();
    }
    return std::nullopt;
}

int StreamedFetch::completeFd() const {
    std::lock_guard lock(mutex_);
    // The descriptor may be open long before this, but is held back while the file is partial.
    return state_ == State::complete ? fd_ : -1;
}

}  // namespace tarnwick::brastel
