// The item table: records by inode, inodes by identifier, folders' children by name.
#include "brastel/ItemTable.h"

#include <sys/stat.h>

#include "platform/Identity.h"
#include "platform/Log.h"
#include "platform/PathComponent.h"
#include "platform/fileprovider/Domain.h"

namespace tarnwick::brastel {
namespace {

// Built on the first call and shared after that; a function-local static is initialised once even
// when threads race to it.
const platform::Logger& log() {
    static const platform::Logger logger(platform::identity::application, "brastel.items");
    return logger;
}

}  // namespace

// Turns capabilities into permission bits. Without a set mode the owner gets what the capabilities
// allow: a readable, writable file shows 0600, a folder that is only readable 0500.
Attributes ItemFields::attributes() const {
    using fileprovider::Capability;
    mode_t allowed = 0;
    if (capabilities & Capability::allowsReading) {
        allowed |= folder ? 0500 : 0400;
    }
    if (capabilities & Capability::allowsWriting) {
        allowed |= 0200;
    }
    // The owner's rights the capabilities deny; a file's execute bit is no capability's.
    const mode_t denied = 0700 & ~allowed & ~(folder ? 0 : 0100);
    // A set mode keeps its group and other bits and loses only the owner's denied ones. For a
    // read-only file, allowed is 0400 and denied 0200, so a set 0755 shows as 0555.
    const mode_t permissions = setMode ? (*setMode & 0777 & ~denied) : allowed;
    return {.inode = inode,
            .mode = (folder ? S_IFDIR : S_IFREG) | permissions,
            .size = folder ? 0 : size,
            .modificationMs = modificationMs,
            .changeMs = modificationMs};
}

// The root is entered in both maps here because no listing names it. It is its own parent, so
// following `parent` ends there, and reading alone makes it 0500.
ItemTable::ItemTable()
    : startedMs_(std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count()) {
    ItemRecord root;
    root.modificationMs = startedMs_;
    root.creationMs = startedMs_;
    root.inode = rootInode;
    root.identifier = std::string(fileprovider::rootContainerItemIdentifier);
    root.parent = rootInode;
    root.folder = true;
    root.capabilities = fileprovider::Capability::allowsReading;
    records_[rootInode] = root;
    inodes_[root.identifier] = rootInode;
}

// Answers a copy, children included, so the caller can go through it after the lock is gone.
std::optional<ItemRecord> ItemTable::record(Inode inode) const {
    std::lock_guard lock(mutex_);
    const auto it = records_.find(inode);
    if (it == records_.end()) {
        return std::nullopt;
    }
    return it->second;
}

namespace {

ItemRecord withoutChildren(const ItemRecord& r) {
    ItemRecord out;
    // Assigning through the base copies the ItemFields part alone; the children stay empty, which
    // spares copying a large folder's map for one item's attributes.
    static_cast<ItemFields&>(out) = r;
    return out;
}

}  // namespace

std::optional<ItemRecord> ItemTable::item(Inode inode) const {
    std::lock_guard lock(mutex_);
    const auto it = records_.find(inode);
    if (it == records_.end()) {
        return std::nullopt;
    }
    return withoutChildren(it->second);
}

// Folder, name and record are looked up under one lock, so no change can come between them. A name
// whose record is gone answers nothing, like an unknown name.
std::optional<ItemRecord> ItemTable::child(Inode folder, const std::string& name) const {
    std::lock_guard lock(mutex_);
    const auto parent = records_.find(folder);
    if (parent == records_.end()) {
        return std::nullopt;
    }
    const auto named = parent->second.children.find(name);
    if (named == parent->second.children.end()) {
        return std::nullopt;
    }
    const auto it = records_.find(named->second);
    if (it == records_.end()) {
        return std::nullopt;
    }
    return withoutChildren(it->second);
}

std::optional<Inode> ItemTable::inodeOf(const fileprovider::ItemIdentifier& identifier) const {
    std::lock_guard lock(mutex_);
    const auto it = inodes_.find(identifier);
    if (it == inodes_.end()) {
        return std::nullopt;
    }
    return it->second;
}

// Takes no lock: the caller must hold `mutex_`, as setChildren and addChild do. An identifier seen
// before gets its old number back, even after removeChild, so the inode stays the same for an item
// that returns.
Inode ItemTable::inodeFor(const fileprovider::ItemIdentifier& identifier) {
    const auto [it, added] = inodes_.try_emplace(identifier, next_);
    if (added) {
        ++next_;
    }
    return it->second;
}

namespace {

// An item the device gives no date (a drive) shows the time the table was made, the mount's start,
// never 1 January 1970.
void describe(ItemRecord& r, const fileprovider::Item& item, std::int64_t undatedMs) {
    // Overwrites what the device knows and leaves alone what belongs to the table: inode, parent,
    // children, `madeHere`, `placeChanges` and `setMode`.
    r.identifier = item.itemIdentifier();
    r.name = item.filename();
    r.folder = item.contentType() == fileprovider::folderContentType;
    r.capabilities = item.capabilities();
    r.size = item.documentSize().value_or(0);
    const auto deviceMs = item.contentModificationDate().value_or(undatedMs);
    // A time set through the mount holds until the device's date moves. Set to 5000 over a device
    // date of 3000, the first pass notes 3000 and shows 5000; a later 3000 still shows 5000; 7000
    // drops both and shows 7000. For an undated item this needs `undatedMs` to be the same on each
    // pass.
    if (r.setModificationMs) {
        if (!r.setOverMs) {
            r.setOverMs = deviceMs;
        } else if (*r.setOverMs != deviceMs) {
            // Changed on the device since: its date is the file's again.
            r.setModificationMs.reset();
            r.setOverMs.reset();
        }
    }
    r.modificationMs = r.setModificationMs.value_or(deviceMs);
    r.creationMs = item.creationDate().value_or(r.modificationMs);
    r.version = item.itemVersion();
}

}  // namespace

// Take this number before asking for a listing and hand it to setChildren as `seen`. An unknown
// folder answers 0.
std::uint64_t ItemTable::changesOf(Inode folder) const {
    std::lock_guard lock(mutex_);
    const auto it = records_.find(folder);
    return it == records_.end() ? 0 : it->second.changes;
}

// Replaces the folder's children with a listing and answers whether it was taken. With `seen` 4
// and a rename since that made `changes` 5, the listing is refused and the old children stay;
// without `seen` there is no such check.
bool ItemTable::setChildren(Inode folder, const std::vector<fileprovider::ItemPtr>& items,
                            std::optional<std::uint64_t> seen) {
    std::lock_guard lock(mutex_);
    const auto parent = records_.find(folder);
    if (parent == records_.end()) {
        return false;
    }
    if (seen && parent->second.changes != *seen) {
        // Made before a change through the mount (a rename while the listing was on its way):
        // taking it would bring back what that change undid.
        return false;
    }
    // Built apart from the current children, which are still needed below to carry over what the
    // listing cannot know.
    std::map<std::string, Inode> children;
    for (const auto& item : items) {
        const auto name = item->filename();
        if (!platform::isSingleComponent(name)) {
            log().notice("An item whose name cannot be a file name is left out of the listing");
            continue;
        }
        // The first item of a name wins. The check comes before inodeFor, so the one left out gets
        // neither an inode nor a record.
        if (children.contains(name)) {
            log().notice("A second item of a name listed already is left out of the listing");
            continue;
        }
        const Inode inode = inodeFor(item->itemIdentifier());
        auto& r = records_[inode];
        if (r.placeChanges > 0) {
            // Moved or removed here and not yet on the device: where the device shows it is where
            // it was.
            continue;
        }
        // The device has shown the item, so a later listing without it may drop it.
        r.madeHere = false;
        const bool wasListed = r.listed;
        auto kept = std::move(r.children);
        describe(r, *item, startedMs_);
        r.inode = inode;
        r.parent = folder;
        // A subfolder met in its parent's listing keeps its own children and whether they were
        // listed.
        r.listed = wasListed;
        r.children = std::move(kept);
        children[name] = inode;
    }
    // Items moved here whose move the device has not taken yet keep their names over the
    // listing's (a name they take was freed by a change queued before); files made here that
    // the device has not answered for yet stay until it does.
    for (const auto& [name, inode] : parent->second.children) {
        const auto child = records_.find(inode);
        if (child == records_.end()) {
            continue;
        }
        if (child->second.placeChanges > 0) {
            // Overwrites: the moved item takes the name even where the listing still gives it to
            // another.
            children[name] = inode;
        } else if (child->second.madeHere && !children.contains(name)) {
            // Here the listing's item keeps a name both claim, until reidentify puts the made-here
            // inode back under it.
            children[name] = inode;
        }
    }
    auto& p = records_[folder];
    p.children = std::move(children);
    // `changes` is not raised, so another listing asked for in the meantime can still be taken.
    p.listed = true;
    return true;
}

// Refreshes one item's fields. An answer for an identifier the inode no longer carries, such as
// one from before reidentify, is ignored.
void ItemTable::update(Inode inode, const fileprovider::Item& item) {
    std::lock_guard lock(mutex_);
    const auto it = records_.find(inode);
    if (it == records_.end() || it->second.identifier != item.itemIdentifier()) {
        return;
    }
    auto& r = it->second;
    const auto name = r.name;
    describe(r, item, startedMs_);
    // The name in the parent's listing changes only with the parent's next listing.
    r.name = name;
}

// Enters the item under its name, replacing whatever entry had that name; the replaced item's
// record stays. Raising `changes` makes setChildren refuse a listing asked for before this.
std::optional<Inode> ItemTable::addChild(Inode folder, const fileprovider::Item& item,
                                         bool madeHere) {
    std::lock_guard lock(mutex_);
    if (!records_.contains(folder)) {
        return std::nullopt;
    }
    const Inode inode = inodeFor(item.itemIdentifier());
    auto& r = records_[inode];
    describe(r, item, startedMs_);
    r.inode = inode;
    r.parent = folder;
    r.madeHere = madeHere;
    auto& parent = records_[folder];
    parent.children[r.name] = inode;
    ++parent.changes;
    return inode;
}

// Gives an item the device's identifier while its inode stays, so whoever holds the number still
// reaches the same file.
void ItemTable::reidentify(Inode inode, const fileprovider::Item& item) {
    std::lock_guard lock(mutex_);
    const auto it = records_.find(inode);
    if (it == records_.end()) {
        return;
    }
    auto& r = it->second;
    const auto identifier = item.itemIdentifier();
    // Say the file made here is inode 12 and a listing entered the device's item as 13: the name
    // is freed if it still points to 13, 13's record goes, and the identifier then leads to 12.
    if (const auto other = inodes_.find(identifier);
        other != inodes_.end() && other->second != inode) {
        // A listing found the device's item first: its record gives way to this one.
        const auto stale = records_.find(other->second);
        if (stale != records_.end()) {
            const auto parent = records_.find(stale->second.parent);
            if (parent != records_.end()) {
                const auto named = parent->second.children.find(stale->second.name);
                if (named != parent->second.children.end() && named->second == other->second) {
                    parent->second.children.erase(named);
                }
            }
            records_.erase(stale);
        }
    }
    // Must come before describe, which overwrites `r.identifier`, and before the assignment below:
    // with an unchanged identifier, erasing afterwards would lose the entry.
    if (!r.madeHere) {
        // A made-here identifier stays: the entries queued under it still find the item.
        inodes_.erase(r.identifier);
    }
    inodes_[identifier] = inode;
    const auto name = r.name;
    describe(r, item, startedMs_);
    r.name = name;
    r.madeHere = false;
    if (const auto parent = records_.find(r.parent); parent != records_.end()) {
        // An item moved or removed here since stays where it is now.
        auto& children = parent->second.children;
        const auto named = children.find(name);
        // removeChild leaves the record's parent and name as they were, so a held item whose name
        // is missing was removed here and must not reappear.
        if (r.placeChanges == 0 || (named != children.end() && named->second == inode)) {
            children[name] = inode;
        }
        ++parent->second.changes;
    }
}

// A count, not a flag: after two queued renames one release leaves 1, and setChildren still
// ignores where the device shows the item.
void ItemTable::holdPlace(Inode inode) {
    std::lock_guard lock(mutex_);
    if (const auto it = records_.find(inode); it != records_.end()) {
        ++it->second.placeChanges;
    }
}

// Ends one holdPlace and answers how many remain, 0 for an unknown inode.
int ItemTable::releasePlace(Inode inode, Inode formerFolder) {
    std::lock_guard lock(mutex_);
    const auto it = records_.find(inode);
    if (it == records_.end()) {
        return 0;
    }
    if (it->second.placeChanges > 0) {
        --it->second.placeChanges;
    }
    // Listings begun before the release may still show the old place, so both folders' numbers
    // move on. When they are the same folder it counts twice, which does no harm: setChildren only
    // tests for a difference.
    for (const auto folder : {it->second.parent, formerFolder}) {
        if (const auto f = records_.find(folder); f != records_.end()) {
            ++f->second.changes;
        }
    }
    return it->second.placeChanges;
}

// Only the name goes. The record and its identifier stay, so the inode can still be looked up.
void ItemTable::removeChild(Inode folder, const std::string& name) {
    std::lock_guard lock(mutex_);
    const auto it = records_.find(folder);
    if (it != records_.end()) {
        it->second.children.erase(name);
        ++it->second.changes;
    }
}

// Does nothing unless both the item and the new folder are known. An entry already under the new
// name is replaced.
void ItemTable::move(Inode inode, Inode newFolder, const std::string& newName) {
    std::lock_guard lock(mutex_);
    const auto it = records_.find(inode);
    const auto target = records_.find(newFolder);
    if (it == records_.end() || target == records_.end()) {
        return;
    }
    auto& r = it->second;
    if (const auto old = records_.find(r.parent); old != records_.end()) {
        const auto named = old->second.children.find(r.name);
        // In an exchange of a and b, moving a first makes "b" point to a; moving b then must not
        // erase that entry.
        if (named != old->second.children.end() && named->second == inode) {
            old->second.children.erase(named);
        }
        ++old->second.changes;
    }
    r.parent = newFolder;
    r.name = newName;
    // Inserted after the old name is erased: a move to the same folder and name would otherwise
    // delete its own entry.
    target->second.children[newName] = inode;
    ++target->second.changes;
}

// Drops a time set earlier in favour of the one given, unlike setSize, where a set time of 5000
// still wins over a given 9000.
void ItemTable::setContentState(Inode inode, std::int64_t size, std::int64_t modificationMs) {
    std::lock_guard lock(mutex_);
    const auto it = records_.find(inode);
    if (it != records_.end()) {
        it->second.size = size;
        it->second.modificationMs = modificationMs;
        it->second.setModificationMs.reset();
        it->second.setOverMs.reset();
    }
}

void ItemTable::setSize(Inode inode, std::int64_t size, std::int64_t modificationMs) {
    std::lock_guard lock(mutex_);
    const auto it = records_.find(inode);
    if (it != records_.end()) {
        it->second.size = size;
        it->second.modificationMs = it->second.setModificationMs.value_or(modificationMs);
    }
}

void ItemTable::setModificationTime(Inode inode, std::int64_t modificationMs) {
    std::lock_guard lock(mutex_);
    const auto it = records_.find(inode);
    if (it != records_.end()) {
        it->second.modificationMs = modificationMs;
        it->second.setModificationMs = modificationMs;
        // Forgets the device date noted for an earlier set time, so the next describe notes the
        // current one instead of taking an old difference for a new change.
        it->second.setOverMs.reset();
    }
}

void ItemTable::setPermissions(Inode inode, mode_t mode) {
    std::lock_guard lock(mutex_);
    const auto it = records_.find(inode);
    if (it != records_.end()) {
        // Kept as asked, without the file type and set-id bits. attributes() applies the
        // capabilities on each call, so a later change of them takes effect.
        it->second.setMode = mode & 0777;
    }
}

// The children stay, so child() goes on finding names until a new listing replaces them.
void ItemTable::markUnlisted(Inode folder) {
    std::lock_guard lock(mutex_);
    const auto it = records_.find(folder);
    if (it != records_.end()) {
        it->second.listed = false;
    }
}

// Answers just the folders whose mark it cleared; those already unlisted are left out.
std::vector<Inode> ItemTable::markAllUnlisted() {
    std::lock_guard lock(mutex_);
    std::vector<Inode> folders;
    for (auto& [inode, record] : records_) {
        if (record.listed) {
            record.listed = false;
            folders.push_back(inode);
        }
    }
    return folders;
}

}  // namespace tarnwick::brastel
