// Enumerating a container: the observers the host hands in, the sync anchor it keeps between
// change requests, and the enumerator the extension hands out.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/fileprovider/Domain.h"
#include "platform/fileprovider/FileProviderError.h"
#include "platform/fileprovider/Item.h"

namespace tarnwick::fileprovider {

// Opaque bytes the host keeps for a container and hands back with its next change request.
using SyncAnchor = std::string;
// A page of a paged enumeration (this system always delivers the whole container in one).
using Page = std::string;

// Receives one item enumeration. Called from any thread; ends with exactly one finish call.
class EnumerationObserver {
public:
    virtual ~EnumerationObserver() = default;
    virtual void didEnumerateItems(std::vector<ItemPtr> items) = 0;
    // No page: the container is complete.
    virtual void finishEnumeratingUpToPage(std::optional<Page> nextPage) = 0;
    virtual void finishEnumeratingWithError(FileProviderError error) = 0;
};

// Receives one change enumeration. Called from any thread; ends with exactly one finish call.
class ChangeObserver {
public:
    virtual ~ChangeObserver() = default;
    virtual void didUpdateItems(std::vector<ItemPtr> items) = 0;
    virtual void didDeleteItemsWithIdentifiers(std::vector<ItemIdentifier> identifiers) = 0;
    virtual void finishEnumeratingChangesUpToSyncAnchor(SyncAnchor anchor, bool moreComing) = 0;
    // syncAnchorExpired (-1002): the host enumerates the items again.
    virtual void finishEnumeratingWithError(FileProviderError error) = 0;
};

// One container's enumerator. Every call returns at once; answers come through the observer or
// the handler, possibly from another thread.
class Enumerator {
public:
    virtual ~Enumerator() = default;
    // Cancels the work under way; the cancelled requests make no further observer call.
    virtual void invalidate() = 0;
    virtual void enumerateItems(std::shared_ptr<EnumerationObserver> observer, Page page) = 0;
    virtual void enumerateChanges(std::shared_ptr<ChangeObserver> observer, SyncAnchor anchor) = 0;
    // The anchor of the container as it is now; none when it cannot be had. Called at most once.
    virtual void currentSyncAnchor(std::function<void(std::optional<SyncAnchor>)> handler) = 0;
};

// The page the host passes first.
inline const Page initialPage = "<initial-page>";

}  // namespace tarnwick::fileprovider
