// The working set of one domain kept up to date: a pass of its change enumeration on each
// signal and on a timer, whose updates and deletions the mount applies to its table and the
// kernel's caches.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/fileprovider/ReplicatedExtension.h"

namespace tarnwick::brastel {

class ChangeTracker {
public:
    struct Options {
        // The time between two passes when nothing is signalled.
        std::chrono::milliseconds interval{std::chrono::minutes(1)};
        // The longest a pass waits for the extension; then it is cancelled and tried next time.
        std::chrono::milliseconds requestTimeout{std::chrono::seconds(30)};
    };
    struct Changes {
        std::vector<fileprovider::ItemPtr> updated;
        std::vector<fileprovider::ItemIdentifier> deleted;
        // The anchor expired: what the mount holds may be out of date anywhere, so every
        // listing is taken again on next use and compared with the table then.
        bool expired = false;
    };
    // Called on the tracker's thread with what a pass found (never empty).
    using Apply = std::function<void(Changes)>;

    ChangeTracker(std::shared_ptr<fileprovider::ReplicatedExtension> extension, Apply apply,
                  Options options);
    // Cancels a pass under way and ends the thread; `apply` is not called after it returns.
    ~ChangeTracker();
    ChangeTracker(const ChangeTracker&) = delete;
    ChangeTracker& operator=(const ChangeTracker&) = delete;

    // Asks for a pass soon (passes asked for while one runs make one more); returns at once.
    void poll();

private:
    void run(std::stop_token stop);
    std::optional<Changes> pass(std::stop_token stop);
    // The working set's anchor as it is now; none when it cannot be had in time.
    std::optional<fileprovider::SyncAnchor> currentAnchor(fileprovider::Enumerator& enumerator,
                                                          std::stop_token stop);

    std::shared_ptr<fileprovider::ReplicatedExtension> extension_;
    Apply apply_;
    Options options_;
    // The anchor of the last pass; empty before the first, which reports every item.
    fileprovider::SyncAnchor anchor_;
    std::mutex mutex_;
    std::condition_variable_any wake_;
    // The first pass waits for a signal or the interval: at the start the table is empty.
    bool asked_ = false;
    std::jthread thread_;
};

}  // namespace tarnwick::brastel
