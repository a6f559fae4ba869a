// The writes of a domain's mount: create, open for writing, write, truncate, flush and fsync,
// each on a local copy that is committed to the write journal.
//
// The write path of a file:
//
//   create / open for writing / truncate   write            flush / release     sender thread
//   ------------------------------------   --------------   -----------------   ----------------
//   a local copy in the journal's folder:  pwrite of the    the local copy      createItem (made
//   made empty, or the file's contents     local copy       committed to the    here) or
//   copied (fetched first when not                          journal, queued     modifyItem against
//   cached)                                                                     the version it was
//                                                                               opened at
//
//   A write after a commit copies the committed copy first, so a queued copy never changes.
//   fsync waits until the file's queued entries are sent; a rename or unlink is journalled after
//   them (DomainNamespace.cpp).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <span>
#include <system_error>
#include <vector>

#include "brastel/DomainFileSystem.h"
#include "brastel/DomainFileSystemParts.h"
#include "brastel/TemplateItem.h"
#include "platform/FileIO.h"
#include "platform/Files.h"

namespace tarnwick::brastel {

using namespace domainfs;

namespace {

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

int DomainFileSystem::startWriting(Request& request, const ItemRecord& file, bool empty) {
    int source = -1;
    {
        std::lock_guard lock(mutex_);
        if (!local_.contains(file.inode) && !empty) {
            // Fetched below, outside the lock.
        } else {
            if (!local_.contains(file.inode)) {
                auto made = std::make_unique<LocalFile>();
                made->key = file.identifier;
                made->base = file.version;
                made->shownSize = file.size;
                made->shownModificationMs = file.modificationMs;
                addLocalLocked(file.inode, std::move(made));
            }
            auto& local = local_.at(file.inode);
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
    if (local_.contains(file.inode)) {
        // Another request made the local copy meanwhile.
        done();
        return 0;
    }
    auto made = std::make_unique<LocalFile>();
    made->key = file.identifier;
    auto* local = &addLocalLocked(file.inode, std::move(made));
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
        auto copy = journal_->newContentsFile();
        local->path = std::move(copy.path);
        local->fd = copy.fd.release();
        copyContents(source, local->fd);
        local->working = true;
    } catch (const std::system_error&) {
        done();
        if (local->fd >= 0) {
            ::close(local->fd);
        }
        std::error_code ignored;
        std::filesystem::remove(local->path, ignored);
        eraseLocalLocked(file.inode);
        return EIO;
    }
    done();
    return 0;
}

void DomainFileSystem::newWorkingCopy(LocalFile& local, bool keepContents) {
    auto file = journal_->newContentsFile();
    if (local.fd >= 0) {
        if (keepContents) {
            copyContents(local.fd, file.fd.get());
        }
        ::close(local.fd);
    }
    local.fd = file.fd.release();
    local.path = std::move(file.path);
    local.working = true;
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
    // The place: a replay finds the file (or its folder) by it when the device no longer knows
    // the identifier the record names.
    if (const auto place = placeOf(inode)) {
        entry.drive = place->first;
        entry.path = place->second;
    }
    if (record->madeHere) {
        const auto parent = table_.item(record->parent);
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
    // A replay after a crash resolves the identifier the record names (the file's, or its
    // folder's for a creation) through item-ids.json, whose new identifiers are written in
    // batches: the identifier goes there first. Found at the place above instead, a file whose
    // overwrite was under way when the crash came would be nowhere to be found.
    keepIdentifier(entry.kind == JournalEntry::Kind::create ? entry.parent : entry.identifier);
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

void DomainFileSystem::keepIdentifier(const fileprovider::ItemIdentifier& identifier) const {
    if (options_.keepIdentifier) {
        options_.keepIdentifier(identifier);
    }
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
    eraseLocalLocked(inode);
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
        // Its writes, and its moves queued after them.
        if (const auto it = local_.find(inode); it != local_.end()) {
            serial = it->second->lastSerial;
        }
        if (const auto record = table_.record(inode); record && journal_) {
            serial = std::max(serial, journal_->lastQueued(journalKeyLocked(*record)));
        }
    }
    if (serial == 0) {
        return 0;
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

platform::UniqueFd DomainFileSystem::dropIfIdleLocked(Inode inode) {
    const auto it = local_.find(inode);
    if (it == local_.end() || !idleLocked(*it->second)) {
        return {};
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
    platform::UniqueFd fd(local.fd);
    eraseLocalLocked(inode);
    return fd;
}

DomainFileSystem::LocalFile& DomainFileSystem::addLocalLocked(Inode inode,
                                                              std::unique_ptr<LocalFile> local) {
    auto& made = *local;
    localsOfKey_[made.key].push_back(inode);
    local_[inode] = std::move(local);
    return made;
}

void DomainFileSystem::eraseLocalLocked(Inode inode) {
    const auto it = local_.find(inode);
    if (it == local_.end()) {
        return;
    }
    if (const auto of = localsOfKey_.find(it->second->key); of != localsOfKey_.end()) {
        std::erase(of->second, inode);
        if (of->second.empty()) {
            localsOfKey_.erase(of);
        }
    }
    local_.erase(it);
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
    // Its local copy is made before the file system's lock is taken: a new name in the
    // journal's folder, which nothing else can know yet, and the disk's slowest step here.
    auto local = std::make_unique<LocalFile>();
    local->key = key;
    try {
        auto file = journal_->newContentsFile();
        local->path = std::move(file.path);
        local->fd = file.fd.release();
    } catch (const std::system_error&) {
        return EIO;
    }
    std::lock_guard lock(mutex_);
    const auto inode = table_.addChild(parent, item, true);
    if (!inode) {
        ::close(local->fd);
        std::error_code ignored;
        std::filesystem::remove(local->path, ignored);
        return ENOENT;
    }
    local->working = true;
    // Committed even when nothing is written: an empty file is made.
    local->changed = true;
    local->handles = 1;
    addLocalLocked(*inode, std::move(local));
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
    if (change.mode) {
        // Kept here only, as the dates are: the device keeps no modes.
        table_.setPermissions(inode, *change.mode);
    }
    out = table_.record(inode)->attributes();
    return 0;
}

}  // namespace tarnwick::brastel
