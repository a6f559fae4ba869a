// How many times a file was written, counted by the renames that put a new one in its place (an
// atomic replace), as the kernel reports them: no timing, no polling of the file.
#pragma once

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace tarnwick::test {

class FileWrites {
public:
    explicit FileWrites(const std::filesystem::path& file)
        : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)), name_(file.filename().string()) {
        // The renames' both halves: the kernel folds an event into the one before it when the
        // two are alike and unread, and each write's temporary file has a name of its own.
        ::inotify_add_watch(fd_, file.parent_path().c_str(), IN_MOVED_FROM | IN_MOVED_TO);
    }
    ~FileWrites() { ::close(fd_); }
    FileWrites(const FileWrites&) = delete;
    FileWrites& operator=(const FileWrites&) = delete;

    // The writes so far (each has been reported by the time the call that made it returned).
    int count() {
        drain();
        return count_;
    }
    // Waits until there have been `n` writes; false when none more came for a minute.
    bool waitFor(int n) {
        while (count() < n) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 60'000) <= 0) {
                return false;
            }
        }
        return true;
    }

private:
    void drain() {
        alignas(inotify_event) char buffer[4096];
        for (;;) {
            const auto n = ::read(fd_, buffer, sizeof buffer);
            if (n <= 0) {
                return;
            }
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                if ((event->mask & IN_MOVED_TO) && event->len > 0 && name_ == event->name) {
                    ++count_;
                }
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
    }

    int fd_;
    std::string name_;
    int count_ = 0;
};

}  // namespace tarnwick::test
