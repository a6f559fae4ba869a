// The read path of a domain's mount: open, read and release of a file, over its streamed fetch.
//
//   lookup / readdir (folder)        open (file)                        read
//   ------------------------         ---------------------------        -----------------------
//   listing known? ── yes ─┐         cached at the item's content       cached: pread of the
//     │ no                 │         version? ── yes ──────────┐        file (pinned while open,
//   enumerator(folder)     │           │ no                    │        so never evicted)
//   enumerateItems ── wait │         join the file's fetch, or │        fetching: the bytes
//   table.setChildren      │         start fetchContents;      │        written so far at once,
//     │                    │         wait for its first block  │        else wait for the range
//     └────────────────────┴─ answer   ────────────────────────┴─ open  (or the end, or EIO)
//
// A fetch's end: the table takes the item it answered and the whole file moves into the cache,
// pinned while the fetch has readers; a failed one answers EIO to all of them.
//
// Every wait ends at the first of: the extension's answer, the request's time-out (the work is
// cancelled and the kernel gets EIO), or the kernel's interrupt (the work is cancelled and the
// kernel gets the extension's answer to that, EINTR). A fetch is the exception on two counts: its
// time-out runs from the last block that arrived, and an interrupt ends only that reader's wait
// (the last reader to leave cancels it).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <span>
#include <system_error>
#include <utility>

#include "brastel/DomainFileSystem.h"
#include "brastel/DomainFileSystemParts.h"
#include "brastel/Errno.h"
#include "platform/FileIO.h"

namespace tarnwick::brastel {

using namespace domainfs;

namespace {

bool opensForWriting(int flags) {
    return (flags & O_ACCMODE) != O_RDONLY || (flags & O_TRUNC) != 0;
}

}  // namespace

std::string DomainFileSystem::cacheVersionLocked(const fileprovider::ItemIdentifier& identifier,
                                                 const std::string& contentVersion) const {
    const auto it = rewrites_.find(identifier);
    return contentVersion + "\n" + std::to_string(it == rewrites_.end() ? 0 : it->second);
}

std::string DomainFileSystem::cacheVersion(const ItemRecord& file) {
    std::lock_guard lock(fetchMutex_);
    return cacheVersionLocked(file.identifier, file.version.contentVersion);
}

std::shared_ptr<StreamedFetch> DomainFileSystem::joinFetch(const ItemRecord& file) {
    std::string version;
    std::shared_ptr<StreamedFetch> fetch;
    {
        std::lock_guard lock(fetchMutex_);
        version = cacheVersionLocked(file.identifier, file.version.contentVersion);
        const auto it = fetches_.find(file.identifier);
        if (it != fetches_.end() && it->second->version() == version && it->second->attach()) {
            return it->second;
        }
        // None, one of another version (whose readers keep it), or one ending: a new fetch.
        fetch = std::make_shared<StreamedFetch>(
            StreamedFetch::Options{.cache = &cache_, .key = file.identifier, .version = version});
        fetch->attach();
        fetches_[file.identifier] = fetch;
        ++fetchesRunning_;
    }
    // Room for the file before it is written, so that its disk keeps the cache's reserve.
    cache_.makeRoom(file.size);
    auto progress = extension_->fetchContents(
        file.identifier, file.version,
        [this, fetch, inode = file.inode, identifier = file.identifier, version](
            std::optional<std::filesystem::path> contents, ItemPtr item,
            std::optional<FileProviderError> error) {
            // Ended and out of the table under one lock, so no reader joins a fetch that ended:
            // it finds the cache's file instead.
            std::lock_guard lock(fetchMutex_);
            if (error || !contents) {
                // A cancelled fetch is no reader's interrupt: its readers get EIO.
                const bool cancelled = error && *error == FileProviderError::userCancelled();
                fetch->failed(error && !cancelled ? errnoOf(*error) : EIO);
                if (contents) {
                    std::error_code ignored;
                    std::filesystem::remove(*contents, ignored);
                }
            } else {
                auto answered = version;
                if (item && item->itemIdentifier() == identifier) {
                    const auto before = table_.record(inode);
                    table_.update(inode, *item);
                    if (const auto after = table_.record(inode);
                        before && after && before->size != after->size) {
                        sizeUntold_.insert(inode);
                    }
                    // Of the rewrites counted when the fetch began: one written here since
                    // makes these bytes an earlier version's.
                    answered =
                        item->itemVersion().contentVersion + version.substr(version.rfind('\n'));
                }
                fetch->succeeded(*contents, answered);
            }
            if (const auto it = fetches_.find(identifier);
                it != fetches_.end() && it->second == fetch) {
                fetches_.erase(it);
            }
            --fetchesRunning_;
            fetchEnded_.notify_all();
        },
        [fetch](const std::filesystem::path& contents, std::int64_t written) {
            fetch->bytesWritten(contents, written);
        });
    fetch->setProgress(std::move(progress));
    return fetch;
}

int DomainFileSystem::openContents(Request& request, const ItemRecord& file, int& fd,
                                   std::shared_ptr<StreamedFetch>& fetch) {
    for (bool again = true;;) {
        if (const auto cached = cache_.openPinned(file.identifier, cacheVersion(file))) {
            fd = *cached;
            return 0;
        }
        fetch = joinFetch(file);
        // Waits for the first block only, so that a large file opens as soon as its bytes flow.
        const int rc = fetch->waitFor(request, 1, options_.requestTimeout);
        if (rc == 0) {
            return 0;
        }
        if (rc == ETIMEDOUT) {
            // The device sends nothing: every reader of the fetch gets EIO.
            fetch->cancel();
        }
        fetch->detach();
        fetch.reset();
        // The cache's disk is full: the files not open give way, and the fetch runs once more.
        if (rc == ENOSPC && std::exchange(again, false) && cache_.diskFull() > 0) {
            continue;
        }
        return rc == ETIMEDOUT ? EIO : rc;
    }
}

int DomainFileSystem::open(Request& request, Inode inode, int flags, std::uint64_t& handle) {
    const auto file = table_.record(inode);
    if (!file) {
        return ENOENT;
    }
    if (file->folder) {
        return EISDIR;
    }
    const bool writable = opensForWriting(flags);
    if (writable) {
        if (!journal_) {
            return EROFS;
        }
        if (!(file->capabilities & fileprovider::Capability::allowsWriting)) {
            return EACCES;
        }
        if (int rc = startWriting(request, *file, (flags & O_TRUNC) != 0); rc != 0) {
            return rc;
        }
        std::lock_guard lock(mutex_);
        const auto local = local_.find(inode);
        if (local == local_.end()) {
            return EIO;
        }
        ++local->second->handles;
        handle = nextHandle_++;
        open_[handle] = {.inode = inode,
                         .writable = true,
                         .counted = true,
                         .keepCache = writtenSinceOpen_.erase(inode) == 0};
        return 0;
    }
    {
        std::lock_guard lock(mutex_);
        if (const auto local = local_.find(inode); local != local_.end()) {
            // Bytes written here and not yet fetched back: read from the local copy.
            ++local->second->handles;
            handle = nextHandle_++;
            open_[handle] = {
                .inode = inode, .counted = true, .keepCache = writtenSinceOpen_.erase(inode) == 0};
            return 0;
        }
    }
    int fd = -1;
    std::shared_ptr<StreamedFetch> fetch;
    if (int rc = openContents(request, *file, fd, fetch); rc != 0) {
        return rc;
    }
    // A listing may have told another size than the device's bytes have: the kernel learns the
    // right one before the first read, which it would cut at the size it knows.
    std::optional<std::int64_t> size;
    if (fetch) {
        size = fetch->size();
    } else if (struct stat st{}; ::fstat(fd, &st) == 0) {
        size = st.st_size;
    }
    takeSize(inode, size);
    const bool sizeChanged = sizeUntold(inode);
    std::lock_guard lock(mutex_);
    handle = nextHandle_++;
    open_[handle] = {.inode = inode,
                     .fd = fd,
                     .fetch = std::move(fetch),
                     .key = file->identifier,
                     .keepCache = writtenSinceOpen_.erase(inode) == 0,
                     .sizeChanged = sizeChanged};
    return 0;
}

int DomainFileSystem::read(Request& request, std::uint64_t handle, std::size_t size, off_t offset,
                           std::vector<char>& out) {
    ReadData data;
    if (int rc = readData(request, handle, size, offset, data); rc != 0) {
        return rc;
    }
    if (data.fd < 0) {
        out = std::move(data.bytes);
        return 0;
    }
    out.resize(data.size);
    try {
        out.resize(platform::readAt(data.fd, std::span<char>(out), data.offset));
    } catch (const std::system_error& e) {
        return e.code().value();
    }
    return 0;
}

int DomainFileSystem::readData(Request& request, std::uint64_t handle, std::size_t size,
                               off_t offset, ReadData& out) {
    Inode inode = 0;
    int fd = -1;
    std::shared_ptr<StreamedFetch> fetch;
    {
        std::lock_guard lock(mutex_);
        const auto it = open_.find(handle);
        if (it == open_.end()) {
            return EBADF;
        }
        if (const auto local = local_.find(it->second.inode); local != local_.end()) {
            // The local copy may be replaced by the next write: read it under the lock.
            out.bytes.resize(size);
            try {
                out.bytes.resize(
                    platform::readAt(local->second->fd, std::span<char>(out.bytes), offset));
            } catch (const std::system_error& e) {
                return e.code().value();
            }
            return 0;
        }
        fd = it->second.fd;
        fetch = it->second.fetch;
        inode = it->second.inode;
    }
    std::int64_t readable = 0;
    if (fetch) {
        // Bytes already written are read at once; later ones are waited for, never the whole
        // file. A fetch that fails or is cancelled gives EIO, never short or other bytes. A
        // read that reaches the size the table has waits for the fetch's end: the file may be
        // longer, and the kernel reads no further than the size it knows.
        const auto listed = table_.record(inode).value_or(ItemRecord{}).size;
        const bool reachesEnd = offset + static_cast<off_t>(size) >= listed;
        const int rc = fetch->waitFor(request,
                                      reachesEnd ? std::numeric_limits<std::int64_t>::max()
                                                 : offset + static_cast<off_t>(size),
                                      options_.requestTimeout);
        if (rc == EINTR) {
            return EINTR;
        }
        if (rc == ETIMEDOUT) {
            fetch->cancel();
        }
        if (rc == ENOSPC) {
            // The next open fetches again once the files not open have given way.
            cache_.diskFull();
        }
        if (rc != 0) {
            return EIO;
        }
        readable = fetch->readable(fd);
        out.keep = fetch;
        if (reachesEnd) {
            takeSize(inode, fetch->size());
        }
    } else {
        struct stat st {};
        if (fd < 0 || ::fstat(fd, &st) != 0) {
            return EBADF;
        }
        readable = st.st_size;
        // The handle's release comes only after its reads are answered.
    }
    out.attributesChanged = sizeUntold(inode);
    out.fd = fd;
    out.offset = offset;
    out.size = offset >= readable ? 0
                                  : static_cast<std::size_t>(std::min<std::int64_t>(
                                        static_cast<std::int64_t>(size), readable - offset));
    return 0;
}

FileSystem::Opened DomainFileSystem::opened(std::uint64_t handle) {
    std::lock_guard lock(mutex_);
    const auto it = open_.find(handle);
    if (it == open_.end()) {
        return {.keepCache = false};
    }
    return {.keepCache = it->second.keepCache, .attributesChanged = it->second.sizeChanged};
}

void DomainFileSystem::takeSize(Inode inode, std::optional<std::int64_t> size) {
    const auto record = table_.record(inode);
    if (!size || !record || record->size == *size) {
        return;
    }
    {
        // A local copy's size is the table's own.
        std::lock_guard lock(mutex_);
        if (local_.contains(inode)) {
            return;
        }
    }
    table_.setSize(inode, *size, record->modificationMs);
    std::lock_guard lock(fetchMutex_);
    sizeUntold_.insert(inode);
}

bool DomainFileSystem::sizeUntold(Inode inode) {
    std::lock_guard lock(fetchMutex_);
    return sizeUntold_.erase(inode) != 0;
}

void DomainFileSystem::release(std::uint64_t handle) {
    OpenFile file;
    platform::UniqueFd dropped;
    {
        std::lock_guard lock(mutex_);
        const auto it = open_.find(handle);
        if (it == open_.end()) {
            return;
        }
        file = it->second;
        open_.erase(it);
        if (file.writable && commitLocked(file.inode) != 0) {
            log().error("A file written through the mount could not be kept for sending");
        }
        if (file.counted) {
            if (const auto local = local_.find(file.inode); local != local_.end()) {
                --local->second->handles;
            }
            dropped = dropIfIdleLocked(file.inode);
        }
    }
    dropped.reset();
    if (file.fd >= 0) {
        ::close(file.fd);
        cache_.unpin(file.key);
    }
    if (file.fetch) {
        file.fetch->detach();
    }
}

}  // namespace tarnwick::brastel
