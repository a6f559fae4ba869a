// The namespace changes of a domain's mount: mkdir, unlink, rmdir and rename.
//
//   every change                           mkdir; the others while the       unlink, rmdir, rename
//                                          journal holds entries             while it holds none
//   -------------------------------        ---------------------------       ---------------------
//   checked against the table              the change journalled at once     sent and awaited:
//   (names, capabilities, an empty         (a folder's creation, a           deleteItem,
//   folder)                                removal, a move), the table       modifyItem; the table
//                                          changed, answered; the sender     changed on the answer
//                                          sends it after what came before
//
// A rename over an existing file sends that file to the Recycle Bin first (journalled before the
// move when the move is). A journalled change keeps the device seeing the names change in the
// order the programs changed them, so no program waits for the network while writes are queued,
// nor ever for a folder it makes (tar and rsync make one before each folder's files).
#include <fcntl.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <utility>

#include "brastel/DomainFileSystem.h"
#include "brastel/DomainFileSystemParts.h"
#include "brastel/Errno.h"
#include "brastel/TemplateItem.h"
#include "platform/Files.h"
#include "platform/PathComponent.h"
#include "platform/Text.h"

namespace tarnwick::brastel {

using namespace domainfs;

namespace {

// Whether the device can hold the name a new or renamed item takes: one component, no longer than
// a file name may be, and UTF-8 (the device's names are text: bytes that are not would never
// reach it); 0 or the errno that refuses it.
int nameError(const std::string& name) {
    if (!platform::isSingleComponent(name)) {
        return EINVAL;
    }
    if (name.size() > platform::maxComponentBytes) {
        return ENAMETOOLONG;
    }
    if (!platform::isValidUTF8(name)) {
        return EILSEQ;
    }
    return 0;
}

struct Changed {
    ItemPtr item;
    std::optional<FileProviderError> error;
};

// A journal entry of the item's move or removal from the folder it is in.
JournalEntry placeChangeOf(JournalEntry::Kind kind, const std::string& key, const ItemRecord& item,
                           const ItemTable& table) {
    JournalEntry entry;
    entry.kind = kind;
    entry.key = key;
    entry.identifier = item.madeHere ? std::string() : item.identifier;
    entry.folder = item.folder;
    entry.base = item.version;
    if (const auto folder = table.record(item.parent)) {
        entry.from = folder->identifier;
    }
    return entry;
}

// Journals a namespace change; 0, or EIO when the journal cannot take it (its disk full).
int commitChange(WriteJournal& journal, JournalEntry entry, const std::string& what) {
    try {
        journal.commit(std::move(entry));
        return 0;
    } catch (const std::exception& e) {
        log().error(what + " could not be put in the journal: " + e.what());
        return EIO;
    }
}

}  // namespace

int DomainFileSystem::newName(Request& request, Inode parent, const std::string& name,
                              ItemRecord& folder) {
    if (!journal_) {
        return EROFS;
    }
    if (int rc = listedFolderItem(request, parent, folder); rc != 0) {
        return rc;
    }
    if (int rc = nameError(name); rc != 0) {
        return rc;
    }
    // Nothing is made beside the drives.
    if (parent == rootInode || !(folder.capabilities & fileprovider::Capability::allowsWriting)) {
        return EACCES;
    }
    if (table_.child(parent, name)) {
        return EEXIST;
    }
    return 0;
}

int DomainFileSystem::awaitChange(Request& request, std::chrono::milliseconds timeout,
                                  const std::function<fileprovider::ProgressPtr(
                                      fileprovider::ReplicatedExtension::ChangeHandler)>& start,
                                  ItemPtr& item, std::optional<FileProviderError>* refusal) {
    auto pending = std::make_shared<Pending<Changed>>();
    auto progress = start(
        [pending](ItemPtr answered, std::uint32_t, bool, std::optional<FileProviderError> error) {
            pending->complete({std::move(answered), std::move(error)});
        });
    auto changed = pending->wait(request, timeout, [progress] {
        if (progress) {
            progress->cancel();
        }
    });
    if (!changed) {
        return EIO;
    }
    if (changed->error) {
        if (refusal) {
            *refusal = changed->error;
        }
        return errnoOf(*changed->error);
    }
    if (!changed->item) {
        return EIO;
    }
    item = std::move(changed->item);
    return 0;
}

int DomainFileSystem::mkdir(Request& request, Inode parent, const std::string& name,
                            Attributes& out) {
    ItemRecord folder;
    if (int rc = newName(request, parent, name, folder); rc != 0) {
        return rc;
    }
    // Journalled as the writes are: a program making folders never waits for the device.
    return queueFolder(folder, name, out);
}

int DomainFileSystem::remove(Request& request, const ItemRecord& item) {
    if (int rc = settle(request, item.inode); rc != 0) {
        return rc;
    }
    const auto now = table_.record(item.inode);
    if (!now) {
        return ENOENT;
    }
    {
        std::lock_guard lock(mutex_);
        if (const auto local = local_.find(item.inode); local != local_.end()) {
            local->second->unlinked = true;
        }
        if (now->madeHere) {
            // Never sent: nothing of it is on the device.
            table_.removeChild(now->parent, now->name);
            dropIfIdleLocked(item.inode);
            return 0;
        }
    }
    auto pending = std::make_shared<Pending<std::optional<FileProviderError>>>();
    auto progress = extension_->deleteItem(
        now->identifier, now->version,
        now->folder ? std::uint32_t{fileprovider::DeleteItemOption::recursive} : 0u,
        [pending](std::optional<FileProviderError> error) { pending->complete(std::move(error)); });
    auto answer = pending->wait(request, options_.requestTimeout, [progress] {
        if (progress) {
            progress->cancel();
        }
    });
    if (!answer) {
        return EIO;
    }
    if (*answer) {
        std::lock_guard lock(mutex_);
        if (const auto local = local_.find(item.inode); local != local_.end()) {
            local->second->unlinked = false;
        }
        return errnoOf(**answer);
    }
    table_.removeChild(now->parent, now->name);
    std::lock_guard lock(mutex_);
    dropIfIdleLocked(item.inode);
    return 0;
}

int DomainFileSystem::unlink(Request& request, Inode parent, const std::string& name) {
    if (!journal_) {
        return EROFS;
    }
    ItemRecord item;
    if (int rc = child(request, parent, name, item); rc != 0) {
        return rc;
    }
    if (item.folder) {
        return EISDIR;
    }
    if (!(item.capabilities & fileprovider::Capability::allowsDeleting)) {
        return EPERM;
    }
    if (journal_->anyQueued()) {
        std::lock_guard lock(mutex_);
        return queueRemovalLocked(item);
    }
    return remove(request, item);
}

int DomainFileSystem::rmdir(Request& request, Inode parent, const std::string& name) {
    if (!journal_) {
        return EROFS;
    }
    ItemRecord item;
    if (int rc = child(request, parent, name, item); rc != 0) {
        return rc;
    }
    if (!item.folder) {
        return ENOTDIR;
    }
    if (!(item.capabilities & fileprovider::Capability::allowsDeleting)) {
        return EPERM;
    }
    ItemRecord listed;
    if (int rc = listedFolder(request, item.inode, listed); rc != 0) {
        return rc;
    }
    if (!listed.children.empty()) {
        return ENOTEMPTY;
    }
    if (journal_->anyQueued()) {
        std::lock_guard lock(mutex_);
        return queueRemovalLocked(item);
    }
    return remove(request, item);
}

int DomainFileSystem::rename(Request& request, Inode parent, const std::string& name,
                             Inode newParent, const std::string& newName, unsigned flags) {
    if (!journal_) {
        return EROFS;
    }
    if ((flags & RENAME_EXCHANGE) != 0 || (flags & ~unsigned{RENAME_NOREPLACE}) != 0) {
        return EINVAL;
    }
    ItemRecord source;
    if (int rc = child(request, parent, name, source); rc != 0) {
        return rc;
    }
    ItemRecord target;
    if (int rc = listedFolder(request, newParent, target); rc != 0) {
        return rc;
    }
    if (int rc = nameError(newName); rc != 0) {
        return rc;
    }
    const bool nameChanged = name != newName;
    const bool parentChanged = parent != newParent;
    if (!nameChanged && !parentChanged) {
        return 0;
    }
    // Drives are the device's: none is renamed, nothing is put beside them.
    if (parent == rootInode || newParent == rootInode) {
        return EPERM;
    }
    const auto driveOf = [this](Inode inode) -> Inode {
        for (int depth = 0; depth < 4096; ++depth) {
            const auto r = table_.record(inode);
            if (!r || r->parent == rootInode) {
                return inode;
            }
            inode = r->parent;
        }
        return 0;
    };
    if (driveOf(parent) != driveOf(newParent)) {
        // mv copies and removes instead.
        return EXDEV;
    }
    if ((nameChanged && !(source.capabilities & fileprovider::Capability::allowsRenaming)) ||
        (parentChanged && !(source.capabilities & fileprovider::Capability::allowsReparenting))) {
        return EPERM;
    }
    if (source.folder) {
        for (Inode up = newParent; up != rootInode;) {
            if (up == source.inode) {
                return EINVAL;  // a folder into itself
            }
            const auto r = table_.record(up);
            if (!r) {
                break;
            }
            up = r->parent;
        }
    }
    std::optional<ItemRecord> replaced;
    if (const auto existing = target.children.find(newName); existing != target.children.end()) {
        if (existing->second == source.inode) {
            return 0;
        }
        if (flags & RENAME_NOREPLACE) {
            return EEXIST;
        }
        replaced = table_.record(existing->second);
        if (!replaced) {
            return ENOENT;
        }
        if (replaced->folder) {
            if (!source.folder) {
                return EISDIR;
            }
            ItemRecord listed;
            if (int rc = listedFolder(request, replaced->inode, listed); rc != 0) {
                return rc;
            }
            if (!listed.children.empty()) {
                return ENOTEMPTY;
            }
        } else if (source.folder) {
            return ENOTDIR;
        }
        if (!(replaced->capabilities & fileprovider::Capability::allowsDeleting)) {
            return EPERM;
        }
    }
    if (journal_->anyQueued()) {
        return queueMove(source, target, replaced, newName);
    }
    if (replaced) {
        // The device never moves onto a name in use: the replaced item goes to the Recycle Bin
        // first, as an editor's save by rename expects.
        if (int rc = remove(request, *replaced); rc != 0) {
            return rc;
        }
    }
    if (int rc = settle(request, source.inode); rc != 0) {
        return rc;
    }
    const auto now = table_.record(source.inode);
    if (!now) {
        return ENOENT;
    }
    if (now->madeHere) {
        // Not on the device yet: its creation will carry the new place.
        table_.move(source.inode, newParent, newName);
        return 0;
    }
    const TemplateItem moved({.identifier = now->identifier,
                              .parent = target.identifier,
                              .filename = newName,
                              .folder = now->folder,
                              .capabilities = now->capabilities,
                              .size = now->size,
                              .modificationMs = now->modificationMs,
                              .version = now->version});
    std::uint32_t fields = 0;
    if (nameChanged) {
        fields |= fileprovider::ItemField::filename;
    }
    if (parentChanged) {
        fields |= fileprovider::ItemField::parentItemIdentifier;
    }
    ItemPtr item;
    const int rc = awaitChange(
        request, options_.requestTimeout,
        [&](auto handler) {
            return extension_->modifyItem(moved, now->version, fields, std::nullopt, 0,
                                          std::move(handler));
        },
        item);
    if (rc != 0) {
        return rc;
    }
    table_.move(source.inode, newParent, newName);
    table_.reidentify(source.inode, *item);
    if (now->folder) {
        // Its children are listed again below the new place.
        table_.markUnlisted(source.inode);
    }
    return 0;
}

std::string DomainFileSystem::journalKeyLocked(const ItemRecord& item) const {
    const auto local = local_.find(item.inode);
    if (local != local_.end()) {
        return local->second->key;
    }
    // Its moves or removal may still be queued under the key it had before the device answered
    // its creation: later entries of the item go behind them.
    for (const auto& [key, placed] : placeKeys_) {
        if (placed == item.inode && journal_ && journal_->hasQueued(key)) {
            return key;
        }
    }
    return item.identifier;
}

std::optional<std::pair<std::string, std::string>> DomainFileSystem::placeIn(
    Inode folder, const std::string& name) const {
    auto place = placeOf(folder);
    if (place) {
        place->second = (place->second == "/" ? "" : place->second) + "/" + name;
    }
    return place;
}

int DomainFileSystem::queueRemovalLocked(const ItemRecord& seen) {
    // As the table has it now: the device may have answered its creation since it was looked up.
    const auto live = table_.record(seen.inode);
    if (!live) {
        return ENOENT;
    }
    const ItemRecord& item = *live;
    const auto key = journalKeyLocked(item);
    const auto unlinked = [&] {
        if (const auto local = local_.find(item.inode); local != local_.end()) {
            local->second->unlinked = true;
        }
        dropIfIdleLocked(item.inode);
    };
    if (item.madeHere && !journal_->hasQueued(key)) {
        // Nothing of it is on the device, nor on its way.
        table_.removeChild(item.parent, item.name);
        unlinked();
        return 0;
    }
    auto entry = placeChangeOf(JournalEntry::Kind::remove, key, item, table_);
    if (const auto place = placeOf(item.inode)) {
        entry.drive = place->first;
        entry.path = place->second;
    }
    if (int rc = commitChange(*journal_, std::move(entry), "A removal"); rc != 0) {
        return rc;
    }
    table_.removeChild(item.parent, item.name);
    table_.holdPlace(item.inode);
    placeKeys_[key] = item.inode;
    unlinked();
    return 0;
}

int DomainFileSystem::queueMove(const ItemRecord& seenSource, const ItemRecord& seenTarget,
                                const std::optional<ItemRecord>& replaced,
                                const std::string& newName) {
    std::lock_guard lock(mutex_);
    // As the table has them now: the device may have answered the creation of either since they
    // were looked up (a made-here record taken then would name an identifier no longer used).
    const auto liveSource = table_.record(seenSource.inode);
    const auto liveTarget = table_.record(seenTarget.inode);
    if (!liveSource || !liveTarget) {
        return ENOENT;
    }
    const ItemRecord& source = *liveSource;
    const ItemRecord& target = *liveTarget;
    if (replaced) {
        // Its removal goes first, so the name is free on the device when the move comes.
        if (int rc = queueRemovalLocked(*replaced); rc != 0) {
            return rc;
        }
    }
    const auto key = journalKeyLocked(source);
    if (source.madeHere && !journal_->hasQueued(key)) {
        // Not on the device yet, nor on its way: its creation will carry the new place.
        table_.move(source.inode, target.inode, newName);
        return 0;
    }
    auto entry = placeChangeOf(JournalEntry::Kind::move, key, source, table_);
    entry.parent = target.identifier;
    entry.name = newName;
    if (const auto place = placeOf(source.inode)) {
        entry.fromPath = place->second;
    }
    if (const auto place = placeIn(target.inode, newName)) {
        entry.drive = place->first;
        entry.path = place->second;
    }
    if (int rc = commitChange(*journal_, std::move(entry), "A rename"); rc != 0) {
        return rc;
    }
    table_.move(source.inode, target.inode, newName);
    table_.holdPlace(source.inode);
    placeKeys_[key] = source.inode;
    return 0;
}

int DomainFileSystem::queueFolder(const ItemRecord& folder, const std::string& name,
                                  Attributes& out) {
    const std::string key = std::string(madeHerePrefix) + platform::randomUUIDString();
    const TemplateItem item({.identifier = key,
                             .parent = folder.identifier,
                             .filename = name,
                             .folder = true,
                             .capabilities = madeHereCapabilities,
                             .modificationMs = nowMs()});
    // In the table before the sender can answer for it.
    const auto inode = table_.addChild(folder.inode, item, true);
    if (!inode) {
        return ENOENT;
    }
    table_.setChildren(*inode, {});
    JournalEntry entry;
    entry.kind = JournalEntry::Kind::create;
    entry.folder = true;
    entry.key = key;
    entry.parent = folder.identifier;
    entry.name = name;
    if (const auto place = placeIn(folder.inode, name)) {
        entry.drive = place->first;
        entry.path = place->second;
    }
    if (int rc = commitChange(*journal_, std::move(entry), "A new folder"); rc != 0) {
        table_.removeChild(folder.inode, name);
        return rc;
    }
    out = table_.record(*inode)->attributes();
    return 0;
}

}  // namespace tarnwick::brastel
