// Item enumeration, sync anchors and change enumeration of the root, of folders and of the
// working set.
#include "extension/DriveEnumerator.h"

#include <algorithm>
#include <optional>
#include <set>
#include <string_view>
#include <tuple>

#include "extension/DriveItem.h"
#include "extension/ErrorMapping.h"
#include "extension/ListingDigest.h"
#include "kit/DrivePath.h"
#include "platform/Identity.h"
#include "platform/Log.h"
#include "platform/PathComponent.h"
#include "platform/Text.h"

namespace tarnwick::extension {

using fileprovider::FileProviderError;

namespace {

// Lists a container through the device client, turns the usable entries into items and reduces the
// listing to a digest that serves as the sync anchor. Requests that need the device run as tasks,
// which call containerListing for one container or workingSetListing for many known folders, then
// answer the observer or handler. The last digest handed out is kept under a lock, so a later
// anchor request needs no new listing. Change enumeration compares digests: a container that
// differs has its anchor expired, while the working set reports items and deletions. A stopped
// task gives no answer.
const platform::Logger& enumeratorLogger() {
    static const platform::Logger logger(platform::identity::application, "fp-enumerator");
    return logger;
}

// The node's line of a folder's listing, below the folder's own fields in the working set's.
std::string folderLine(const kit::DriveNode& node, std::string_view driveID = {},
                       std::optional<std::string_view> folder = std::nullopt) {
    // These fields decide what counts as a change: another name, kind, size or modification time
    // gives another line, a birth time alone does not. A missing time is written as an empty
    // field.
    const std::string_view isDir = node.isDir ? "true" : "false";
    const auto size = std::to_string(node.size);
    const std::string_view time = node.modifyTime ? std::string_view(*node.modifyTime) : "";
    // The working set puts many folders into one digest, so the line must name its place: a.txt in
    // /x and an equal a.txt in /y would otherwise give the same line.
    if (folder) {
        return listingLine({driveID, *folder, node.name, isDir, size, time});
    }
    return listingLine({node.name, isDir, size, time});
}

// The listed nodes whose names can be file names; the others are logged and left out, never
// aliased onto another path.
std::vector<kit::DriveNode> usableNodes(std::vector<kit::DriveNode> nodes,
                                        const std::string& folder) {
    std::erase_if(nodes, [&](const kit::DriveNode& node) {
        if (platform::isSingleComponent(node.name)) {
            return false;
        }
        enumeratorLogger().notice("skipped an entry of " + folder +
                                  " whose name cannot be a file name");
        return true;
    });
    return nodes;
}

}  // namespace

std::shared_ptr<DriveEnumerator> DriveEnumerator::create(ItemIDs ids, std::optional<ItemRef> ref,
                                                         bool isWorkingSet,
                                                         std::optional<Backend> backend) {
    // The constructor is private, so std::make_shared cannot reach it. The object must be owned by
    // a shared_ptr from the start because startTask calls shared_from_this.
    return std::shared_ptr<DriveEnumerator>(
        new DriveEnumerator(std::move(ids), std::move(ref), isWorkingSet, std::move(backend)));
}

DriveEnumerator::DriveEnumerator(ItemIDs ids, std::optional<ItemRef> ref, bool isWorkingSet,
                                 std::optional<Backend> backend)
    : ids_(std::move(ids)),
      ref_(std::move(ref)),
      isWorkingSet_(isWorkingSet),
      backend_(std::move(backend)) {}

std::optional<std::string> DriveEnumerator::lastAnchor() const {
    // The host's calls and running tasks share this value, so it is copied out while the lock is
    // held.
    std::lock_guard lock(stateLock_);
    return lastAnchor_;
}

void DriveEnumerator::setLastAnchor(std::string anchor) {
    std::lock_guard lock(stateLock_);
    lastAnchor_ = std::move(anchor);
}

std::string DriveEnumerator::label() const {
    // The working set has no reference either and would get the drive list's label; the callers
    // use it only for a single container.
    return ref_ ? ref_->path : "(drive list)";
}

void DriveEnumerator::startTask(std::function<void(std::stop_token)> operation) {
    // The operations capture a bare this. The shared pointer held beside them keeps the enumerator
    // alive until the task is done, even if the host lets go of it earlier.
    tasks_.start([self = shared_from_this(),
                  operation = std::move(operation)](std::stop_token stop) { operation(stop); });
}

void DriveEnumerator::invalidate() {
    // Cancelling only requests a stop. Each task checks its token after listing and then returns
    // without calling its observer or handler.
    tasks_.cancelAll();
}

DriveEnumerator::Listing DriveEnumerator::containerListing(std::stop_token stop) const {
    // Needs a backend; the enumeration methods check for one before they start a task that comes
    // here.
    auto& client = *backend_->client;
    Listing listing;
    std::vector<std::string> lines;
    if (!ref_) {
        for (const auto& drive : client.listDrives(stop)) {
            if (!platform::isSingleComponent(drive.name)) {
                enumeratorLogger().notice("skipped a drive whose name cannot be a file name");
                continue;
            }
            const ItemRef ref{drive.id, drive.name, "/"};
            // A drive's root folder is stored as the path "/" of that drive. One child is asked
            // for, so the one identifier is at the front.
            auto id = ids_.identifiers(drive.id, drive.name, {{"/", true}}).front();
            listing.items.push_back(
                std::make_shared<DriveItem>(ids_, ref, std::nullopt, std::move(id)));
            lines.push_back(listingLine({drive.id, drive.name}));
        }
    } else {
        // Names are filtered before the children are built, so that nodes, children and
        // identifiers share one index in the loop below.
        const auto nodes = usableNodes(client.list(ref_->driveID, ref_->path, stop), ref_->path);
        std::vector<kit::FPItemIDStore::ListedChild> children;
        for (const auto& node : nodes) {
            children.push_back({kit::DrivePath::join(ref_->path, node.name), node.isDir});
        }
        // One store call covers the whole folder. Identifiers are matched to nodes by position, so
        // the children must stay in the order of the nodes.
        auto ids = ids_.identifiers(ref_->driveID, ref_->driveName, children);
        for (std::size_t i = 0; i < nodes.size(); ++i) {
            listing.items.push_back(std::make_shared<DriveItem>(
                ids_, ItemRef{ref_->driveID, ref_->driveName, children[i].path}, nodes[i],
                std::move(ids[i])));
            lines.push_back(folderLine(nodes[i]));
        }
    }
    listing.digest = listingDigest(std::move(lines));
    return listing;
}

DriveEnumerator::WorkingSetPass DriveEnumerator::workingSetListing(kit::UnifiDriveClient& client,
                                                                   bool prune,
                                                                   std::stop_token stop) const {
    auto folders = ids_.knownDirectories();
    std::vector<std::tuple<std::size_t, std::string, std::string, kit::FPItemLocation>> ordered;
    ordered.reserve(folders.size());
    for (auto& folder : folders) {
        // The path and drive keys are computed before the tuple is built, and only then is the
        // folder moved from, so the order of the arguments does no harm.
        ordered.emplace_back(platform::graphemeCount(folder.path), platform::nfc(folder.path),
                             platform::nfc(folder.driveID), std::move(folder));
    }
    // Nearest the drive roots first: fewer characters in the path, then the path, then the drive.
    const auto workingSetOrder = [](const auto& a, const auto& b) {
        // The location itself is left out of the comparison. Length counts characters, not levels:
        // "/a/b" with 4 comes before "/photos" with 7, although it lies deeper.
        return std::tie(std::get<0>(a), std::get<1>(a), std::get<2>(a)) <
               std::tie(std::get<0>(b), std::get<1>(b), std::get<2>(b));
    };
    std::sort(ordered.begin(), ordered.end(), workingSetOrder);
    // Sorting has to come first, so that the cut drops the folders with the longest paths. With
    // 200 known folders the first 128 stay and 72 are not listed in this pass.
    if (ordered.size() > workingSetCap) {
        enumeratorLogger().info("working set capped to " + std::to_string(workingSetCap) + " of " +
                                std::to_string(ordered.size()) + " directories");
        ordered.resize(workingSetCap);
    }

    WorkingSetPass pass;
    // With no known folder there is nothing to fail, so the pass counts as reachable. Otherwise
    // one folder that lists is enough, and enumerateChanges answers serverUnreachable only when
    // none did.
    pass.reachable = ordered.empty();
    std::vector<std::string> lines;
    for (const auto& entry : ordered) {
        // A stopped pass returns what it has so far. That digest covers only part of the folders,
        // so callers must check the token before using the result.
        if (stop.stop_requested()) {
            break;
        }
        const auto& folder = std::get<3>(entry);
        std::vector<kit::DriveNode> listed;
        try {
            listed = client.list(folder.driveID, folder.path, stop);
        } catch (...) {
            // A failed folder adds no items and no lines, and its records are not pruned: a failed
            // listing is no proof that its children are gone. A cancelled call also lands here and
            // ends the loop at the next check.
            continue;
        }
        // Collected before unusable names are filtered out. An entry that is skipped for its name
        // still exists on the device, so its record must not be taken for a deletion.
        std::set<std::string> listedPaths;
        for (const auto& node : listed) {
            listedPaths.insert(kit::DrivePath::join(folder.path, node.name));
        }
        const auto nodes = usableNodes(std::move(listed), folder.path);
        std::vector<kit::FPItemIDStore::ListedChild> children;
        for (const auto& node : nodes) {
            children.push_back({kit::DrivePath::join(folder.path, node.name), node.isDir});
        }
        auto ids = ids_.identifiers(folder.driveID, folder.driveName, children);
        if (prune) {
            // The store's children of this folder are compared with the full listing. If it knows
            // /x/a and /x/b and the device lists only /x/a, the identifier of /x/b is collected
            // and its record dropped.
            for (const auto& known : ids_.children(folder.driveID, folder.path)) {
                if (!listedPaths.contains(known.location.path)) {
                    // The identifier is kept in the pass because the record that held it is
                    // dropped next; the observer is told from this list.
                    pass.deletedIdentifiers.push_back(known.identifier);
                    ids_.recordDelete(folder.driveID, known.location.path);
                }
            }
        }
        for (std::size_t i = 0; i < nodes.size(); ++i) {
            pass.items.push_back(std::make_shared<DriveItem>(
                ids_, ItemRef{folder.driveID, folder.driveName, children[i].path}, nodes[i],
                std::move(ids[i])));
            lines.push_back(folderLine(nodes[i], folder.driveID, folder.path));
        }
        pass.reachable = true;
    }
    pass.digest = listingDigest(std::move(lines));
    return pass;
}

void DriveEnumerator::enumerateItems(std::shared_ptr<fileprovider::EnumerationObserver> observer,
                                     fileprovider::Page /*page*/) {
    // This answer comes on the caller's thread, before any task exists.
    if (!backend_) {
        observer->finishEnumeratingWithError(FileProviderError::notAuthenticated());
        return;
    }
    startTask([this, observer](std::stop_token stop) {
        if (isWorkingSet_) {
            // Without pruning, because an item enumeration has no way to report deletions; the
            // records stay for the next change enumeration.
            auto pass = workingSetListing(*backend_->client, false, stop);
            if (stop.stop_requested()) {
                return;
            }
            // Stored before the observer hears of the end, so a host that then asks for the anchor
            // gets the digest of the items it was just given.
            setLastAnchor(pass.digest);
            if (!pass.items.empty()) {
                observer->didEnumerateItems(std::move(pass.items));
            }
            // Everything is delivered in one batch; no next page means the enumeration is
            // complete.
            observer->finishEnumeratingUpToPage(std::nullopt);
            return;
        }
        Listing listing;
        try {
            listing = containerListing(stop);
        } catch (...) {
            // A failure after a stop request is most likely the cancellation itself, so it is not
            // reported.
            if (!stop.stop_requested()) {
                observer->finishEnumeratingWithError(
                    mapToFileProviderError(std::current_exception()));
            }
            return;
        }
        if (stop.stop_requested()) {
            return;
        }
        setLastAnchor(listing.digest);
        observer->didEnumerateItems(std::move(listing.items));
        observer->finishEnumeratingUpToPage(std::nullopt);
    });
}

void DriveEnumerator::currentSyncAnchor(
    std::function<void(std::optional<fileprovider::SyncAnchor>)> handler) {
    // The known digest is returned even if the device has changed since. That is intended to match
    // what the host was given, and the difference shows when it enumerates changes from this
    // anchor.
    if (auto known = lastAnchor()) {
        handler(std::move(known));
        return;
    }
    if (!backend_) {
        handler(std::nullopt);
        return;
    }
    startTask([this, handler](std::stop_token stop) {
        std::string digest;
        if (isWorkingSet_) {
            digest = workingSetListing(*backend_->client, false, stop).digest;
        } else {
            try {
                digest = containerListing(stop).digest;
            } catch (...) {
                if (!stop.stop_requested()) {
                    handler(std::nullopt);
                }
                return;
            }
        }
        if (stop.stop_requested()) {
            return;
        }
        // Kept so that the next request is answered from memory.
        setLastAnchor(digest);
        handler(std::move(digest));
    });
}

void DriveEnumerator::enumerateChanges(std::shared_ptr<fileprovider::ChangeObserver> observer,
                                       fileprovider::SyncAnchor anchor) {
    if (!backend_) {
        observer->finishEnumeratingWithError(FileProviderError::notAuthenticated());
        return;
    }
    startTask([this, observer, anchor = std::move(anchor)](std::stop_token stop) {
        if (isWorkingSet_) {
            // The one pass that prunes, since only a change observer can be told of deletions.
            auto pass = workingSetListing(*backend_->client, true, stop);
            if (stop.stop_requested()) {
                return;
            }
            if (!pass.reachable) {
                observer->finishEnumeratingWithError(FileProviderError::serverUnreachable());
                return;
            }
            const bool same = pass.digest == anchor;
            // An equal digest does not rule out deletions. If a file vanished before an item
            // enumeration, that pass took its anchor without the file but left the record; the
            // next change pass then finds the same digest and one deletion.
            if (same && pass.deletedIdentifiers.empty()) {
                enumeratorLogger().info("changes (working set): unchanged");
                observer->finishEnumeratingChangesUpToSyncAnchor(anchor, false);
                return;
            }
            // The digest does not tell which entry changed, so a different one reports every item
            // of the pass as updated. With an equal digest only deletions are sent.
            const std::size_t updates = same ? 0 : pass.items.size();
            enumeratorLogger().info(
                "changes (working set): " + std::to_string(updates) + " update(s), " +
                std::to_string(pass.deletedIdentifiers.size()) + " deletion(s)");
            if (!same) {
                setLastAnchor(pass.digest);
            }
            if (!pass.deletedIdentifiers.empty()) {
                observer->didDeleteItemsWithIdentifiers(std::move(pass.deletedIdentifiers));
            }
            if (updates > 0) {
                observer->didUpdateItems(std::move(pass.items));
            }
            observer->finishEnumeratingChangesUpToSyncAnchor(same ? anchor : pass.digest, false);
            return;
        }
        Listing listing;
        try {
            listing = containerListing(stop);
        } catch (...) {
            if (stop.stop_requested()) {
                return;
            }
            const auto failure = std::current_exception();
            enumeratorLogger().error("changes " + label() + ": " + describeForLog(failure));
            observer->finishEnumeratingWithError(mapToFileProviderError(failure));
            return;
        }
        if (stop.stop_requested()) {
            return;
        }
        if (listing.digest == anchor) {
            enumeratorLogger().info("changes " + label() + ": unchanged");
            observer->finishEnumeratingChangesUpToSyncAnchor(anchor, false);
        } else {
            enumeratorLogger().info("changes " + label() + ": digest differs -> syncAnchorExpired");
            // A container's digest shows that something changed but not what, and no change list
            // is kept. Expiring the anchor makes the host enumerate the items again, which also
            // stores the new digest.
            observer->finishEnumeratingWithError(FileProviderError::syncAnchorExpired());
        }
    });
}

}  // namespace tarnwick::extension
