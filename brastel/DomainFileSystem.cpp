// The read path of a domain's mount.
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
//
// The write path of a file:
//
//   create / open for writing / truncate      write             flush / release      sender thread
//   -------------------------------------     -------------     ---------------      -------------
//   a local copy in the journal's folder:     pwrite of the     the local copy       createItem
//   (made empty, or the file's contents copied      local copy        committed to the     here) or
//   modifyItem (fetched first when not cached)                             journal, queued
//   (contents, against
//                                                                                    the version it
//                                                                                    was opened at)
//   A write after a commit copies the committed copy first, so a queued copy never changes.
//   fsync, rename and unlink wait until the file's queued entries are sent.
#include "brastel/DomainFileSystem.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <system_error>
#include <tuple>
#include <utility>

#include "brastel/DomainFileSystemParts.h"
#include "brastel/Errno.h"
#include "brastel/TemplateItem.h"
#include "platform/FileIO.h"
#include "platform/Files.h"
#include "platform/Identity.h"
#include "platform/Log.h"
#include "platform/PathComponent.h"
#include "platform/Text.h"
#include "platform/fileprovider/ConflictedCopyName.h"

namespace tarnwick::brastel {
namespace domainfs {

const platform::Logger& log() {
    static const platform::Logger logger(platform::identity::application, "brastel.writes");
    return logger;
}

std::int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace domainfs

using namespace domainfs;

namespace {

using ReplicatedSpace = fileprovider::ReplicatedExtension::Space;

bool opensForWriting(int flags) {
    return (flags & O_ACCMODE) != O_RDONLY || (flags & O_TRUNC) != 0;
}

// Identifiers of files made through the mount until the device answers: no identifier the
// extension makes starts so.
constexpr std::string_view madeHerePrefix = "made-here:";

// Copies every byte of one descriptor into another, from the start of each.
void copyContents(int from, int to) {
    std::vector<char> buffer(1 << 20);
    std::int64_t offset = 0;
    for (;;) {
        const auto n = platform::readAt(from, std::span<char>(buffer), offset, "local copy");
        if (n == 0) {
            break;
        }
        std::size_t done = 0;
        while (done < n) {
            const ssize_t w =
                ::pwrite(to, buffer.data() + done, n - done,
                         static_cast<off_t>(offset + static_cast<std::int64_t>(done)));
            if (w < 0) {
                if (errno == EINTR) {
                    continue;
                }
                throw std::system_error(errno, std::generic_category(), "local copy");
            }
            done += static_cast<std::size_t>(w);
        }
        offset += static_cast<std::int64_t>(n);
    }
}

}  // namespace

DomainFileSystem::DomainFileSystem(std::shared_ptr<fileprovider::ReplicatedExtension> extension,
                                   ContentCache& cache, Options options)
    : extension_(std::move(extension)), cache_(cache), options_(std::move(options)) {
    if (!options_.journalFolder.empty()) {
        journal_ = std::make_unique<WriteJournal>(WriteJournal::Options{
            .folder = options_.journalFolder, .retryDelay = options_.retryDelay});
        journal_->start(
            [this](const JournalEntry& entry, int& errnoValue) { return send(entry, errnoValue); },
            [this](const JournalEntry& entry) { retire(entry); });
    }
}

DomainFileSystem::~DomainFileSystem() {
    {
        std::lock_guard lock(sendMutex_);
        stopping_ = true;
        if (cancelSend_) {
            cancelSend_();
        }
    }
    if (journal_) {
        journal_->stop();
        keepOpenCopies();
    }
    {
        // Their completions use this file system: each is awaited.
        std::unique_lock lock(fetchMutex_);
        auto running = fetches_;
        lock.unlock();
        for (auto& [identifier, fetch] : running) {
            fetch->cancel();
        }
        lock.lock();
        fetchEnded_.wait(lock, [this] { return fetchesRunning_ == 0; });
    }
    std::lock_guard lock(mutex_);
    for (auto& [handle, file] : open_) {
        if (file.fd >= 0) {
            ::close(file.fd);
        }
    }
    for (auto& [inode, local] : local_) {
        if (local->fd >= 0) {
            ::close(local->fd);
        }
    }
}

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

int DomainFileSystem::startWriting(Request& request, const ItemRecord& file, bool empty) {
    int source = -1;
    {
        std::lock_guard lock(mutex_);
        if (!local_.contains(file.inode) && !empty) {
            // Fetched below, outside the lock.
        } else {
            auto& local = local_[file.inode];
            if (!local) {
                local = std::make_unique<LocalFile>();
                local->key = file.identifier;
                local->base = file.version;
                local->shownSize = file.size;
                local->shownModificationMs = file.modificationMs;
            }
            try {
                if (!local->working) {
                    newWorkingCopy(*local, !empty);
                }
                if (empty) {
                    if (::ftruncate(local->fd, 0) != 0) {
                        return EIO;
                    }
                    local->changed = true;
                    writtenSinceOpen_.insert(file.inode);
                    table_.setContentState(file.inode, 0, nowMs());
                }
            } catch (const std::system_error&) {
                return EIO;
            }
            return 0;
        }
    }
    std::shared_ptr<StreamedFetch> fetch;
    if (int rc = openContents(request, file, source, fetch); rc != 0) {
        return rc;
    }
    if (fetch) {
        // The copy takes the whole file.
        int rc = fetch->waitFor(request, std::numeric_limits<std::int64_t>::max(),
                                options_.requestTimeout);
        if (rc == ETIMEDOUT) {
            fetch->cancel();
        }
        source = rc == 0 ? fetch->completeFd() : -1;
        if (source < 0) {
            fetch->detach();
            return rc == 0 || rc == ETIMEDOUT ? EIO : rc;
        }
    }
    const auto done = [&] {
        if (fetch) {
            fetch->detach();
        } else {
            ::close(source);
            cache_.unpin(file.identifier);
        }
    };
    std::lock_guard lock(mutex_);
    auto& local = local_[file.inode];
    if (local) {
        // Another request made the local copy meanwhile.
        done();
        return 0;
    }
    local = std::make_unique<LocalFile>();
    local->key = file.identifier;
    const auto shown = table_.record(file.inode).value_or(file);
    local->base = shown.version;
    local->shownSize = shown.size;
    local->shownModificationMs = shown.modificationMs;
    for (auto& [h, open] : open_) {
        if (open.inode == file.inode && !open.counted) {
            open.counted = true;
            ++local->handles;
        }
    }
    try {
        local->path = journal_->newContentsFile();
        local->fd = ::open(local->path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
        if (local->fd < 0) {
            throw std::system_error(errno, std::generic_category(), "local copy");
        }
        copyContents(source, local->fd);
        local->working = true;
    } catch (const std::system_error&) {
        done();
        if (local->fd >= 0) {
            ::close(local->fd);
        }
        std::error_code ignored;
        std::filesystem::remove(local->path, ignored);
        local_.erase(file.inode);
        return EIO;
    }
    done();
    return 0;
}

void DomainFileSystem::newWorkingCopy(LocalFile& local, bool keepContents) {
    const auto path = journal_->newContentsFile();
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        throw std::system_error(errno, std::generic_category(), "local copy");
    }
    if (local.fd >= 0) {
        try {
            if (keepContents) {
                copyContents(local.fd, fd);
            }
        } catch (...) {
            ::close(fd);
            throw;
        }
        ::close(local.fd);
    }
    local.fd = fd;
    local.path = path;
    local.working = true;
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

int DomainFileSystem::write(Request&, std::uint64_t handle, std::span<const char> bytes,
                            off_t offset, std::size_t& written) {
    std::lock_guard lock(mutex_);
    const auto it = open_.find(handle);
    if (it == open_.end() || !it->second.writable) {
        return EBADF;
    }
    const Inode inode = it->second.inode;
    const auto found = local_.find(inode);
    if (found == local_.end()) {
        // Its copy was given up when a commit failed.
        return EIO;
    }
    auto& local = *found->second;
    if (!local.working) {
        // The last copy is committed and may be on its way: write to a copy of it.
        try {
            newWorkingCopy(local, true);
        } catch (const std::system_error&) {
            return EIO;
        }
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::pwrite(local.fd, bytes.data() + done, bytes.size() - done,
                                   offset + static_cast<off_t>(done));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        done += static_cast<std::size_t>(n);
    }
    written = done;
    local.changed = true;
    writtenSinceOpen_.insert(inode);
    struct stat st {};
    if (::fstat(local.fd, &st) == 0) {
        table_.setContentState(inode, st.st_size, nowMs());
    }
    return 0;
}

int DomainFileSystem::commitLocked(Inode inode, FailedCommit failed) {
    const auto it = local_.find(inode);
    if (it == local_.end()) {
        return 0;
    }
    auto& local = *it->second;
    if (!local.working || !local.changed || local.unlinked) {
        return 0;
    }
    const auto record = table_.record(inode);
    if (!record) {
        return ENOENT;
    }
    JournalEntry entry;
    entry.key = local.key;
    entry.base = local.base;
    entry.contents = local.path;
    if (const auto place = placeOf(inode)) {
        entry.drive = place->first;
        entry.path = place->second;
    }
    if (record->madeHere) {
        const auto parent = table_.record(record->parent);
        if (!parent) {
            return ENOENT;
        }
        entry.kind = JournalEntry::Kind::create;
        entry.parent = parent->identifier;
        entry.name = record->name;
    } else {
        entry.kind = JournalEntry::Kind::modify;
        entry.identifier = record->identifier;
    }
    try {
        local.lastSerial = journal_->commit(std::move(entry));
    } catch (const std::exception& e) {
        // Its disk may be full: the copy is given up, and the writer gets the error at close.
        log().error(std::string("A write could not be put in the journal: ") + e.what());
        const auto* error = dynamic_cast<const std::system_error*>(&e);
        if (failed == FailedCommit::givesUpTheCopy) {
            giveUpWorkingCopyLocked(inode);
        }
        return error && error->code().value() != 0 ? error->code().value() : EIO;
    }
    local.committed = local.path;
    local.working = false;
    local.changed = false;
    return 0;
}

void DomainFileSystem::giveUpWorkingCopyLocked(Inode inode) {
    auto& local = *local_.at(inode);
    ::close(local.fd);
    std::error_code ignored;
    std::filesystem::remove(local.path, ignored);
    local.fd = -1;
    local.working = false;
    local.changed = false;
    if (!local.committed.empty()) {
        local.fd = ::open(local.committed.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    }
    if (local.fd >= 0) {
        // The last committed bytes are the file's again.
        local.path = local.committed;
        struct stat st {};
        if (::fstat(local.fd, &st) == 0) {
            table_.setContentState(inode, st.st_size, nowMs());
        }
        return;
    }
    // Nothing of it is queued: the file is the device's again (a file made here is gone).
    const auto record = table_.record(inode);
    if (record && record->madeHere) {
        table_.removeChild(record->parent, record->name);
    } else if (record) {
        table_.setContentState(inode, local.shownSize, local.shownModificationMs);
    }
    for (auto& [handle, open] : open_) {
        if (open.inode == inode) {
            open.counted = false;
        }
    }
    local_.erase(inode);
}

int DomainFileSystem::flush(Request&, std::uint64_t handle) {
    std::lock_guard lock(mutex_);
    const auto it = open_.find(handle);
    if (it == open_.end()) {
        return EBADF;
    }
    return it->second.writable ? commitLocked(it->second.inode) : 0;
}

int DomainFileSystem::fsync(Request& request, std::uint64_t handle) {
    Inode inode = 0;
    {
        std::lock_guard lock(mutex_);
        const auto it = open_.find(handle);
        if (it == open_.end()) {
            return EBADF;
        }
        inode = it->second.inode;
        if (it->second.writable) {
            if (int rc = commitLocked(inode); rc != 0) {
                return rc;
            }
        }
    }
    return settle(request, inode);
}

int DomainFileSystem::settle(Request& request, Inode inode) {
    std::uint64_t serial = 0;
    {
        std::lock_guard lock(mutex_);
        const auto it = local_.find(inode);
        if (it == local_.end() || it->second->lastSerial == 0) {
            return 0;
        }
        serial = it->second->lastSerial;
    }
    return journal_->waitSent(request, serial, options_.requestTimeout);
}

bool DomainFileSystem::idleLocked(const LocalFile& local, std::uint64_t finishing) const {
    if (local.handles > 0 || (local.working && local.changed && !local.unlinked)) {
        return false;
    }
    // The entry being finished is still queued; only later ones keep the copy.
    const bool queued =
        (finishing != 0 && local.lastSerial <= finishing) ? false : journal_->hasQueued(local.key);
    return local.unlinked || !queued;
}

void DomainFileSystem::dropIfIdleLocked(Inode inode) {
    const auto it = local_.find(inode);
    if (it == local_.end() || !idleLocked(*it->second)) {
        return;
    }
    auto& local = *it->second;
    if (const auto record = table_.record(inode)) {
        // The file's reads go to the device's bytes again: what the cache holds of it, or a
        // fetch brings that began before, may be of the bytes before these writes, under the
        // same content version (a same-size rewrite within the device's second).
        std::lock_guard fetchLock(fetchMutex_);
        ++rewrites_[record->identifier];
    }
    if (local.working) {
        // Never committed (nothing changed, or the file went): the copy is nobody's.
        std::error_code ignored;
        std::filesystem::remove(local.path, ignored);
    }
    ::close(local.fd);
    local_.erase(it);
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
            dropIfIdleLocked(file.inode);
        }
    }
    if (file.fd >= 0) {
        ::close(file.fd);
        cache_.unpin(file.key);
    }
    if (file.fetch) {
        file.fetch->detach();
    }
}

int DomainFileSystem::create(Request& request, Inode parent, const std::string& name, int,
                             Attributes& out, std::uint64_t& handle) {
    ItemRecord folder;
    if (int rc = newName(request, parent, name, folder); rc != 0) {
        return rc;
    }
    const std::string key = std::string(madeHerePrefix) + platform::randomUUIDString();
    const TemplateItem item({.identifier = key,
                             .parent = folder.identifier,
                             .filename = name,
                             .capabilities = madeHereCapabilities,
                             .modificationMs = nowMs()});
    std::lock_guard lock(mutex_);
    auto local = std::make_unique<LocalFile>();
    local->key = key;
    try {
        local->path = journal_->newContentsFile();
    } catch (const std::system_error&) {
        return EIO;
    }
    local->fd = ::open(local->path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (local->fd < 0) {
        return EIO;
    }
    const auto inode = table_.addChild(parent, item, true);
    if (!inode) {
        ::close(local->fd);
        return ENOENT;
    }
    local->working = true;
    // Committed even when nothing is written: an empty file is made.
    local->changed = true;
    local->handles = 1;
    local_[*inode] = std::move(local);
    handle = nextHandle_++;
    open_[handle] = {.inode = *inode, .writable = true, .counted = true};
    out = table_.record(*inode)->attributes();
    return 0;
}

int DomainFileSystem::setattr(Request& request, Inode inode, const AttributeChange& change,
                              std::optional<std::uint64_t>, Attributes& out) {
    auto record = table_.record(inode);
    if (!record) {
        return ENOENT;
    }
    if (change.size) {
        if (record->folder) {
            return EISDIR;
        }
        if (!journal_) {
            return EROFS;
        }
        if (!(record->capabilities & fileprovider::Capability::allowsWriting)) {
            return EACCES;
        }
        if (int rc = startWriting(request, *record, *change.size == 0); rc != 0) {
            return rc;
        }
        std::lock_guard lock(mutex_);
        const auto found = local_.find(inode);
        if (found == local_.end()) {
            return EIO;
        }
        auto& local = *found->second;
        if (::ftruncate(local.fd, *change.size) != 0) {
            return errno;
        }
        local.changed = true;
        writtenSinceOpen_.insert(inode);
        table_.setContentState(inode, *change.size, change.modificationMs.value_or(nowMs()));
        if (local.handles == 0) {
            // truncate(2) of a file nobody has open: nothing else will commit it.
            if (int rc = commitLocked(inode); rc != 0) {
                return rc;
            }
            dropIfIdleLocked(inode);
        }
    } else if (change.modificationMs) {
        // Dates are kept here only (the device sets its own when the contents arrive), and
        // shown over the device's until that changes, so that rsync -a finds the date it set.
        table_.setModificationTime(inode, *change.modificationMs);
    }
    // Modes are the capabilities': a chmod is taken and changes nothing.
    out = table_.record(inode)->attributes();
    return 0;
}

int DomainFileSystem::statfs(Request&, Inode, Space& out) {
    // What a device that tells nothing answers: room enough that a copy never stops before it
    // starts (the device refuses what it cannot take, as a full disk does).
    constexpr std::uint64_t plenty = std::uint64_t{1} << 50;
    const auto now = std::chrono::steady_clock::now();
    bool ask = false;
    {
        std::lock_guard lock(space_->mutex);
        out = space_->told.value_or(Space{.totalBytes = plenty, .freeBytes = plenty});
        if (!space_->asking &&
            (!space_->asked || now - *space_->asked >= std::chrono::minutes(1))) {
            space_->asking = true;
            space_->asked = now;
            ask = true;
        }
    }
    if (ask) {
        // The answer may come at once, on this thread: no lock is held here. A call that
        // throws is asked again at the next statfs.
        try {
            extension_->space([figure = space_](std::optional<ReplicatedSpace> told,
                                                std::optional<FileProviderError>) {
                std::lock_guard lock(figure->mutex);
                figure->asking = false;
                if (told && told->totalBytes > 0) {
                    figure->told =
                        Space{.totalBytes = static_cast<std::uint64_t>(told->totalBytes),
                              .freeBytes = static_cast<std::uint64_t>(
                                  std::clamp<std::int64_t>(told->freeBytes, 0, told->totalBytes))};
                }
            });
        } catch (const std::exception& e) {
            log().notice(std::string("The device's space could not be asked for: ") + e.what());
            std::lock_guard lock(space_->mutex);
            space_->asking = false;
        }
    }
    return 0;
}

}  // namespace tarnwick::brastel
