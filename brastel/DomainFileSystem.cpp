// The read path of a domain's mount.
//
//   lookup / readdir (folder)        open (file)                        read
//   ------------------------         ---------------------------        -----------------
//   listing known? ── yes ─┐         cached at the item's content       pread of the cached
//     │ no                 │         version? ── yes ──────────┐        file (pinned while
//   enumerator(folder)     │           │ no                    │        open, so never
//   enumerateItems ── wait │         fetchContents ── wait     │        evicted)
//   table.setChildren      │         cache.put(fetched file)   │
//     └────────────────────┴─ answer   table.update(item) ─────┴─ open the cached file
//
// Every wait ends at the first of: the extension's answer, the request's time-out (the work is
// cancelled and the kernel gets EIO), or the kernel's interrupt (the work is cancelled and the
// kernel gets the extension's answer to that, EINTR).
#include "brastel/DomainFileSystem.h"

#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <optional>
#include <span>
#include <system_error>

#include "brastel/Errno.h"
#include "platform/FileIO.h"

namespace tarnwick::brastel {
namespace {

using fileprovider::FileProviderError;
using fileprovider::ItemPtr;

// An answer the extension gives from any thread, awaited by one kernel request.
template <typename T>
class Pending {
public:
    // False when the waiter has given up already (the answer is the caller's to dispose of).
    bool complete(T value) {
        std::lock_guard lock(mutex_);
        if (abandoned_ || value_) {
            return false;
        }
        value_ = std::move(value);
        changed_.notify_all();
        return true;
    }

    // The answer; none when the time-out passed first (the work is cancelled then).
    std::optional<T> wait(Request& request, std::chrono::milliseconds timeout,
                          const std::function<void()>& cancel) {
        request.onInterrupt(cancel);
        std::unique_lock lock(mutex_);
        if (changed_.wait_for(lock, timeout, [&] { return value_.has_value(); })) {
            return std::move(value_);
        }
        abandoned_ = true;
        lock.unlock();
        cancel();
        return std::nullopt;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<T> value_;
    bool abandoned_ = false;
};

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

struct Fetched {
    std::optional<std::filesystem::path> contents;
    ItemPtr item;
    std::optional<FileProviderError> error;
};

bool opensForWriting(int flags) {
    return (flags & O_ACCMODE) != O_RDONLY || (flags & O_TRUNC) != 0;
}

}  // namespace

DomainFileSystem::DomainFileSystem(std::shared_ptr<fileprovider::ReplicatedExtension> extension,
                                   ContentCache& cache, Options options)
    : extension_(std::move(extension)), cache_(cache), options_(options) {}

int DomainFileSystem::ensureListed(Request& request, const ItemRecord& folder) {
    if (folder.listed) {
        return 0;
    }
    std::shared_ptr<fileprovider::Enumerator> enumerator;
    try {
        enumerator = extension_->enumerator(folder.identifier);
    } catch (const fileprovider::FileProviderException& e) {
        return errnoOf(e.error());
    }
    auto pending = std::make_shared<Pending<Listing>>();
    enumerator->enumerateItems(std::make_shared<ListingObserver>(pending),
                               fileprovider::initialPage);
    auto listing =
        pending->wait(request, options_.requestTimeout, [enumerator] { enumerator->invalidate(); });
    if (!listing) {
        return EIO;
    }
    if (listing->error) {
        return errnoOf(*listing->error);
    }
    table_.setChildren(folder.inode, listing->items);
    return 0;
}

int DomainFileSystem::listedFolder(Request& request, Inode inode, ItemRecord& out) {
    const auto folder = table_.record(inode);
    if (!folder) {
        return ENOENT;
    }
    if (!folder->folder) {
        return ENOTDIR;
    }
    if (int rc = ensureListed(request, *folder); rc != 0) {
        return rc;
    }
    out = *table_.record(inode);
    return 0;
}

int DomainFileSystem::lookup(Request& request, Inode parent, const std::string& name,
                             Attributes& out) {
    ItemRecord folder;
    if (int rc = listedFolder(request, parent, folder); rc != 0) {
        return rc;
    }
    const auto child = folder.children.find(name);
    if (child == folder.children.end()) {
        return ENOENT;
    }
    const auto record = table_.record(child->second);
    if (!record) {
        return ENOENT;
    }
    out = record->attributes();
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

int DomainFileSystem::fetch(Request& request, const ItemRecord& file, int& fd) {
    auto pending = std::make_shared<Pending<Fetched>>();
    auto progress = extension_->fetchContents(
        file.identifier, file.version,
        [pending](std::optional<std::filesystem::path> contents, ItemPtr item,
                  std::optional<FileProviderError> error) {
            const auto path = contents;
            if (!pending->complete({std::move(contents), std::move(item), std::move(error)}) &&
                path) {
                // Given up on: the fetched file is this host's and nobody will take it.
                std::error_code ec;
                std::filesystem::remove(*path, ec);
            }
        });
    auto fetched = pending->wait(request, options_.requestTimeout, [progress] {
        if (progress) {
            progress->cancel();
        }
    });
    if (!fetched) {
        return EIO;
    }
    if (fetched->error) {
        return errnoOf(*fetched->error);
    }
    if (!fetched->contents) {
        return EIO;
    }
    auto version = file.version.contentVersion;
    if (fetched->item && fetched->item->itemIdentifier() == file.identifier) {
        table_.update(file.inode, *fetched->item);
        version = fetched->item->itemVersion().contentVersion;
    }
    try {
        cache_.put(file.identifier, version, *fetched->contents);
    } catch (const std::exception&) {
        std::error_code ec;
        std::filesystem::remove(*fetched->contents, ec);
        return EIO;
    }
    const auto opened = cache_.openPinned(file.identifier, version);
    if (!opened) {
        return EIO;
    }
    fd = *opened;
    return 0;
}

int DomainFileSystem::open(Request& request, Inode inode, int flags, std::uint64_t& handle) {
    const auto file = table_.record(inode);
    if (!file) {
        return ENOENT;
    }
    if (file->folder) {
        return EISDIR;
    }
    if (opensForWriting(flags)) {
        // Writing back through the mount comes with the write path.
        return EROFS;
    }
    int fd = -1;
    if (const auto cached = cache_.openPinned(file->identifier, file->version.contentVersion)) {
        fd = *cached;
    } else if (int rc = fetch(request, *file, fd); rc != 0) {
        return rc;
    }
    std::lock_guard lock(openMutex_);
    handle = nextHandle_++;
    open_[handle] = {fd, file->identifier};
    return 0;
}

int DomainFileSystem::read(Request&, std::uint64_t handle, std::size_t size, off_t offset,
                           std::vector<char>& out) {
    int fd = -1;
    {
        std::lock_guard lock(openMutex_);
        const auto it = open_.find(handle);
        if (it == open_.end()) {
            return EBADF;
        }
        fd = it->second.fd;
    }
    out.resize(size);
    try {
        out.resize(platform::readAt(fd, std::span<char>(out), offset));
    } catch (const std::system_error& e) {
        return e.code().value();
    }
    return 0;
}

void DomainFileSystem::release(std::uint64_t handle) {
    OpenFile file;
    {
        std::lock_guard lock(openMutex_);
        const auto it = open_.find(handle);
        if (it == open_.end()) {
            return;
        }
        file = it->second;
        open_.erase(it);
    }
    ::close(file.fd);
    cache_.unpin(file.key);
}

std::optional<Inode> DomainFileSystem::containerChanged(
    const fileprovider::ItemIdentifier& container) {
    const auto inode = table_.inodeOf(container);
    if (inode) {
        table_.markUnlisted(*inode);
    }
    return inode;
}

}  // namespace tarnwick::brastel
