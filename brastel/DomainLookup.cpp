// The lookups and listings of a domain's mount: a folder's listing is taken from its
// enumerator once and kept in the item table, which answers every lookup and getattr.
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "brastel/DomainFileSystem.h"
#include "brastel/DomainFileSystemParts.h"
#include "brastel/Errno.h"

namespace tarnwick::brastel {

using namespace domainfs;

namespace {

struct Listing {
    std::vector<ItemPtr> items;
    std::optional<FileProviderError> error;
};

class ListingObserver : public fileprovider::EnumerationObserver {
public:
    explicit ListingObserver(std::shared_ptr<Pending<Listing>> pending)
        : pending_(std::move(pending)) {}
    void didEnumerateItems(std::vector<ItemPtr> items) override {
        std::lock_guard lock(mutex_);
        for (auto& item : items) {
            items_.push_back(std::move(item));
        }
    }
    void finishEnumeratingUpToPage(std::optional<fileprovider::Page> nextPage) override {
        std::lock_guard lock(mutex_);
        if (nextPage) {
            // This host asks for whole containers only.
            pending_->complete({{}, FileProviderError::featureUnsupported()});
            return;
        }
        pending_->complete({std::move(items_), std::nullopt});
    }
    void finishEnumeratingWithError(FileProviderError error) override {
        pending_->complete({{}, std::move(error)});
    }

private:
    std::shared_ptr<Pending<Listing>> pending_;
    std::mutex mutex_;
    std::vector<ItemPtr> items_;
};

}  // namespace

int DomainFileSystem::ensureListed(Request& request, const ItemRecord& folder) {
    // A folder made here and not yet on the device has only the children made here.
    if (folder.listed || folder.madeHere) {
        return 0;
    }
    // A listing the mount changed the folder after (a rename while it was on its way) is of an
    // earlier folder: it is asked for again. The last one is taken whatever came since (a folder
    // never listed has no other children to answer from), and the next use lists it again.
    constexpr int attempts = 3;
    for (int attempt = 1;; ++attempt) {
        const auto seen = table_.changesOf(folder.inode);
        std::shared_ptr<fileprovider::Enumerator> enumerator;
        try {
            enumerator = extension_->enumerator(folder.identifier);
        } catch (const fileprovider::FileProviderException& e) {
            return errnoOf(e.error());
        }
        auto pending = std::make_shared<Pending<Listing>>();
        enumerator->enumerateItems(std::make_shared<ListingObserver>(pending),
                                   fileprovider::initialPage);
        auto listing = pending->wait(request, options_.requestTimeout,
                                     [enumerator] { enumerator->invalidate(); });
        if (!listing) {
            return EIO;
        }
        if (listing->error) {
            return errnoOf(*listing->error);
        }
        if (attempt == attempts) {
            table_.setChildren(folder.inode, listing->items);
            table_.markUnlisted(folder.inode);
            return 0;
        }
        if (table_.setChildren(folder.inode, listing->items, seen)) {
            return 0;
        }
    }
}

int DomainFileSystem::listedFolderItem(Request& request, Inode inode, ItemRecord& out) {
    const auto folder = table_.item(inode);
    if (!folder) {
        return ENOENT;
    }
    if (!folder->folder) {
        return ENOTDIR;
    }
    if (int rc = ensureListed(request, *folder); rc != 0) {
        return rc;
    }
    out = *table_.item(inode);
    return 0;
}

int DomainFileSystem::listedFolder(Request& request, Inode inode, ItemRecord& out) {
    if (int rc = listedFolderItem(request, inode, out); rc != 0) {
        return rc;
    }
    out = *table_.record(inode);
    return 0;
}

int DomainFileSystem::lookup(Request& request, Inode parent, const std::string& name,
                             Attributes& out) {
    ItemRecord record;
    if (int rc = child(request, parent, name, record); rc != 0) {
        return rc;
    }
    out = record.attributes();
    return 0;
}

int DomainFileSystem::getattr(Request&, Inode inode, Attributes& out) {
    const auto record = table_.record(inode);
    if (!record) {
        return ENOENT;
    }
    out = record->attributes();
    return 0;
}

int DomainFileSystem::readdir(Request& request, Inode inode, std::vector<DirectoryEntry>& out) {
    ItemRecord folder;
    if (int rc = listedFolder(request, inode, folder); rc != 0) {
        return rc;
    }
    for (const auto& [name, child] : folder.children) {
        if (const auto record = table_.record(child)) {
            out.push_back({name, record->attributes()});
        }
    }
    return 0;
}

int DomainFileSystem::child(Request& request, Inode parent, const std::string& name,
                            ItemRecord& out) {
    ItemRecord folder;
    if (int rc = listedFolderItem(request, parent, folder); rc != 0) {
        return rc;
    }
    auto record = table_.child(parent, name);
    if (!record) {
        return ENOENT;
    }
    out = std::move(*record);
    return 0;
}

}  // namespace tarnwick::brastel
