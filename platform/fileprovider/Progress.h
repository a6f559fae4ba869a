// The progress a request hands back at once: unit counts the host reads from any thread, and a
// cancellation handler the host (or a FUSE interrupt) fires through cancel().
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace tarnwick::fileprovider {

class Progress {
public:
    explicit Progress(std::int64_t totalUnitCount) : total_(totalUnitCount) {}
    static std::shared_ptr<Progress> withTotalUnitCount(std::int64_t total) {
        return std::make_shared<Progress>(total);
    }

    std::int64_t totalUnitCount() const;
    std::int64_t completedUnitCount() const;
    void setTotalUnitCount(std::int64_t total);
    void setCompletedUnitCount(std::int64_t completed);
    // Whether completed has reached a positive total.
    bool isFinished() const;

    // Runs the handler at once when the progress is cancelled already; otherwise keeps it for
    // cancel(). Setting another replaces it.
    void setCancellationHandler(std::function<void()> handler);
    // Marks the progress cancelled and runs the handler once, outside the progress's lock.
    void cancel();
    bool isCancelled() const;

private:
    mutable std::mutex mutex_;
    std::int64_t total_ = 0;
    std::int64_t completed_ = 0;
    bool cancelled_ = false;
    std::function<void()> cancellationHandler_;
};

using ProgressPtr = std::shared_ptr<Progress>;

}  // namespace tarnwick::fileprovider
