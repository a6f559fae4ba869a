// Unit counts and cancellation of a request's progress.
#include "platform/fileprovider/Progress.h"

#include <utility>

namespace tarnwick::fileprovider {

// One mutex guards both counts, the cancelled flag and the handler; handlers run after it is
// released, so they can call back into the same progress without deadlock.
std::int64_t Progress::totalUnitCount() const {
    std::lock_guard lock(mutex_);
    return total_;
}

std::int64_t Progress::completedUnitCount() const {
    std::lock_guard lock(mutex_);
    return completed_;
}

void Progress::setTotalUnitCount(std::int64_t total) {
    std::lock_guard lock(mutex_);
    total_ = total;
}

void Progress::setCompletedUnitCount(std::int64_t completed) {
    std::lock_guard lock(mutex_);
    completed_ = completed;
}

bool Progress::isFinished() const {
    std::lock_guard lock(mutex_);
    // Without a positive total nothing is finished: 0 of 0 gives false, 6 of 5 true.
    return total_ > 0 && completed_ >= total_;
}

void Progress::setCancellationHandler(std::function<void()> handler) {
    {
        std::lock_guard lock(mutex_);
        // Tested under the lock cancel() sets it under, so a handler racing with cancel() is
        // either stored before being taken there or run below.
        if (!cancelled_) {
            cancellationHandler_ = std::move(handler);
            return;
        }
    }
    // Calling an empty std::function would throw.
    if (handler) {
        handler();
    }
}

void Progress::cancel() {
    std::function<void()> handler;
    {
        std::lock_guard lock(mutex_);
        if (cancelled_) {
            return;
        }
        cancelled_ = true;
        handler = std::move(cancellationHandler_);
    }
    if (handler) {
        handler();
    }
}

bool Progress::isCancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
}

}  // namespace tarnwick::fileprovider
