// The enumerator of one container: the domain's root (the drives), a device folder, or the
// working set. Its sync anchor is the digest of the container's listing, so it needs no change
// journal and stays valid across runs.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "extension/FileProviderExtension.h"
#include "extension/ItemRef.h"
#include "extension/TaskTable.h"
#include "platform/fileprovider/Enumerator.h"

namespace tarnwick::extension {

class DriveEnumerator : public fileprovider::Enumerator,
                        public std::enable_shared_from_this<DriveEnumerator> {
public:
    // The working set's pass covers at most this many known folders, nearest the drive roots.
    static constexpr std::size_t workingSetCap = 128;

    // `ref` none: the root container, or the working set. `backend` none: no client could be
    // made; every enumeration then answers notAuthenticated.
    static std::shared_ptr<DriveEnumerator> create(ItemIDs ids, std::optional<ItemRef> ref,
                                                   bool isWorkingSet,
                                                   std::optional<Backend> backend);

    const std::optional<ItemRef>& ref() const { return ref_; }
    bool isWorkingSet() const { return isWorkingSet_; }
    std::optional<std::string> lastAnchor() const;
    std::size_t taskCount() const { return tasks_.size(); }
    void waitForTasks() const { tasks_.waitIdle(); }

    void invalidate() override;
    void enumerateItems(std::shared_ptr<fileprovider::EnumerationObserver> observer,
                        fileprovider::Page page) override;
    void enumerateChanges(std::shared_ptr<fileprovider::ChangeObserver> observer,
                          fileprovider::SyncAnchor anchor) override;
    void currentSyncAnchor(
        std::function<void(std::optional<fileprovider::SyncAnchor>)> handler) override;

    struct Listing {
        std::vector<fileprovider::ItemPtr> items;
        std::string digest;
    };
    // The drives, or the folder's children, with the listing's digest. Throws the client's error.
    Listing containerListing(std::stop_token stop) const;

    struct WorkingSetPass {
        std::vector<fileprovider::ItemPtr> items;
        std::vector<fileprovider::ItemIdentifier> deletedIdentifiers;
        std::string digest;
        bool reachable = false;
    };
    // Lists the known folders one after another; never fails (a folder that fails is skipped).
    // Records the store knows but the device no longer lists are dropped and collected only
    // with `prune`, the pass that serves a change enumeration and so reports them; any other
    // pass leaves them for that one.
    WorkingSetPass workingSetListing(kit::UnifiDriveClient& client, bool prune,
                                     std::stop_token stop) const;

private:
    DriveEnumerator(ItemIDs ids, std::optional<ItemRef> ref, bool isWorkingSet,
                    std::optional<Backend> backend);
    void startTask(std::function<void(std::stop_token)> operation);
    void setLastAnchor(std::string anchor);
    std::string label() const;

    ItemIDs ids_;
    const std::optional<ItemRef> ref_;
    const bool isWorkingSet_;
    const std::optional<Backend> backend_;

    mutable std::mutex stateLock_;
    std::optional<std::string> lastAnchor_;
    TaskTable tasks_;
};

}  // namespace tarnwick::extension
