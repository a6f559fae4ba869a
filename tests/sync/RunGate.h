// A scripted run for the job store's tests: it lasts until the test releases it (with the result
// the run returns) or the run is stopped.
#pragma once

#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <string>

#include "app/sync/engine/PushRun.h"

namespace tarnwick::test {

class RunGate {
public:
    std::string wait(const app::PushRun& run) {
        std::stop_callback onStop(run.stop, [this] {
            std::lock_guard l(mutex_);
            changed_.notify_all();
        });
        std::unique_lock lock(mutex_);
        ++started_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return released_ > 0 || run.stop.stop_requested(); });
        if (run.stop.stop_requested()) {
            return "Pushed 0, overwritten 0, skipped 0  \u00b7  0s";
        }
        --released_;
        return result_;
    }
    void release(std::string result = "Pushed 1, overwritten 0, skipped 0  \u00b7  0s") {
        std::lock_guard lock(mutex_);
        result_ = std::move(result);
        ++released_;
        changed_.notify_all();
    }
    void waitStarted(int count) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return started_ >= count; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int started_ = 0;
    int released_ = 0;
    std::string result_;
};

}  // namespace tarnwick::test
