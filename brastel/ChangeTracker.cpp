// The working-set passes of one domain.
//
//   thread: wait for poll() or the interval
//     enumerator(working set) ── enumerateChanges(anchor) ── wait (time-out: invalidate)
//     didUpdateItems / didDeleteItemsWithIdentifiers collected
//     finishEnumeratingChangesUpToSyncAnchor(new anchor) ── apply(changes), keep the anchor
//     finishEnumeratingWithError(syncAnchorExpired) ── apply(expired): every listing is taken
//       again on next use; the anchor becomes currentSyncAnchor's (none: empty, so the next
//       pass reports every item)
//     any other error ── logged; the next pass starts from the same anchor
#include "brastel/ChangeTracker.h"

#include "platform/Identity.h"
#include "platform/Log.h"

namespace tarnwick::brastel {
namespace {

using fileprovider::FileProviderError;
using fileprovider::ItemIdentifier;
using fileprovider::ItemPtr;

const platform::Logger& log() {
    static const platform::Logger logger(platform::identity::application, "brastel-changes");
    return logger;
}

// Collects one change enumeration; the tracker waits for its finish.
class Collector : public fileprovider::ChangeObserver {
public:
    void didUpdateItems(std::vector<ItemPtr> items) override {
        std::lock_guard lock(mutex_);
        changes.updated.insert(changes.updated.end(), items.begin(), items.end());
    }
    void didDeleteItemsWithIdentifiers(std::vector<ItemIdentifier> identifiers) override {
        std::lock_guard lock(mutex_);
        changes.deleted.insert(changes.deleted.end(), identifiers.begin(), identifiers.end());
    }
    void finishEnumeratingChangesUpToSyncAnchor(fileprovider::SyncAnchor a, bool) override {
        std::lock_guard lock(mutex_);
        anchor = std::move(a);
        done_.notify_all();
    }
    void finishEnumeratingWithError(FileProviderError e) override {
        std::lock_guard lock(mutex_);
        error = std::move(e);
        done_.notify_all();
    }
    // False when the time-out or the stop came first.
    bool wait(std::chrono::milliseconds timeout, std::stop_token stop) {
        std::unique_lock lock(mutex_);
        return done_.wait_for(lock, stop, timeout, [&] { return anchor || error; });
    }

    ChangeTracker::Changes changes;
    std::optional<fileprovider::SyncAnchor> anchor;
    std::optional<FileProviderError> error;

private:
    std::mutex mutex_;
    std::condition_variable_any done_;
};

}  // namespace

ChangeTracker::ChangeTracker(std::shared_ptr<fileprovider::ReplicatedExtension> extension,
                             Apply apply, Options options)
    : extension_(std::move(extension)),
      apply_(std::move(apply)),
      options_(options),
      thread_([this](std::stop_token stop) { run(stop); }) {}

ChangeTracker::~ChangeTracker() {
    thread_.request_stop();
    thread_.join();
}

void ChangeTracker::poll() {
    std::lock_guard lock(mutex_);
    asked_ = true;
    wake_.notify_all();
}

void ChangeTracker::run(std::stop_token stop) {
    while (!stop.stop_requested()) {
        {
            std::unique_lock lock(mutex_);
            wake_.wait_for(lock, stop, options_.interval, [&] { return asked_; });
            asked_ = false;
        }
        if (stop.stop_requested()) {
            return;
        }
        if (auto changes = pass(stop); changes && !stop.stop_requested()) {
            apply_(std::move(*changes));
        }
    }
}

std::optional<ChangeTracker::Changes> ChangeTracker::pass(std::stop_token stop) {
    std::shared_ptr<fileprovider::Enumerator> enumerator;
    try {
        enumerator = extension_->enumerator(ItemIdentifier(fileprovider::workingSetItemIdentifier));
    } catch (const fileprovider::FileProviderException& e) {
        log().error("working set: no enumerator: " + e.error().describe());
        return std::nullopt;
    }
    auto collector = std::make_shared<Collector>();
    enumerator->enumerateChanges(collector, anchor_);
    const bool finished = collector->wait(options_.requestTimeout, stop);
    if (!finished) {
        enumerator->invalidate();
        if (!stop.stop_requested()) {
            log().error("working set: no answer within the time-out");
        }
        return std::nullopt;
    }
    if (collector->error == FileProviderError::syncAnchorExpired()) {
        anchor_ = currentAnchor(*enumerator, stop).value_or(fileprovider::SyncAnchor());
        return Changes{.expired = true};
    }
    if (collector->error) {
        log().error("working set: " + collector->error->describe());
        return std::nullopt;
    }
    anchor_ = *collector->anchor;
    if (collector->changes.updated.empty() && collector->changes.deleted.empty()) {
        return std::nullopt;
    }
    return std::move(collector->changes);
}

std::optional<fileprovider::SyncAnchor> ChangeTracker::currentAnchor(
    fileprovider::Enumerator& enumerator, std::stop_token stop) {
    struct Answer {
        std::mutex mutex;
        std::condition_variable_any done;
        std::optional<std::optional<fileprovider::SyncAnchor>> anchor;
    };
    auto answer = std::make_shared<Answer>();
    enumerator.currentSyncAnchor([answer](std::optional<fileprovider::SyncAnchor> anchor) {
        std::lock_guard lock(answer->mutex);
        answer->anchor = std::move(anchor);
        answer->done.notify_all();
    });
    std::unique_lock lock(answer->mutex);
    if (!answer->done.wait_for(lock, stop, options_.requestTimeout,
                               [&] { return answer->anchor.has_value(); })) {
        lock.unlock();
        enumerator.invalidate();
        return std::nullopt;
    }
    return *answer->anchor;
}

}  // namespace tarnwick::brastel
