// Holds a defaults file's write lock from a thread of its own, so that every write to the file
// waits until the test lets go: a test then sees whether its caller waited for the disk.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "platform/FileLock.h"

namespace tarnwick::test {

// A caller that does wait for the write would hang with the test, so the lock is let go by
// itself after `failsafe`, and releasedByFailsafe() then fails the test instead.
class HeldWrites {
public:
    explicit HeldWrites(const std::filesystem::path& defaultsFile,
                        std::chrono::seconds failsafe = std::chrono::seconds(20)) {
        holder_ = std::thread([this, lockFile = defaultsFile.string() + ".lock", failsafe] {
            auto lock = platform::FileLock::acquire(lockFile);
            std::unique_lock l(mutex_);
            held_ = true;
            changed_.notify_all();
            if (!changed_.wait_for(l, failsafe, [this] { return released_; })) {
                byFailsafe_ = true;
            }
        });
        std::unique_lock l(mutex_);
        changed_.wait(l, [this] { return held_; });
    }
    ~HeldWrites() { release(); }
    HeldWrites(const HeldWrites&) = delete;
    HeldWrites& operator=(const HeldWrites&) = delete;

    void release() {
        {
            std::lock_guard l(mutex_);
            released_ = true;
        }
        changed_.notify_all();
        if (holder_.joinable()) {
            holder_.join();
        }
    }
    bool releasedByFailsafe() {
        std::lock_guard l(mutex_);
        return byFailsafe_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false;
    bool released_ = false;
    bool byFailsafe_ = false;
    std::thread holder_;
};

}  // namespace tarnwick::test
