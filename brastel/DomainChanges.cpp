// The change passes of a domain's mount: what the device's changes do to the item table, and
// what the kernel must drop of what it cached.
#include <mutex>
#include <optional>
#include <vector>

#include "brastel/DomainFileSystem.h"
#include "brastel/DomainFileSystemParts.h"

namespace tarnwick::brastel {

using namespace domainfs;

namespace {

// The folder, its children and their names in it: what the kernel must forget of a folder
// listed again.
void addListing(const ItemTable& table, Inode folder, DomainFileSystem::Invalidations& out) {
    out.inodes.push_back(folder);
    const auto record = table.record(folder);
    if (!record) {
        return;
    }
    for (const auto& [name, child] : record->children) {
        out.entries.emplace_back(folder, name);
        out.inodes.push_back(child);
    }
}

}  // namespace

DomainFileSystem::Invalidations DomainFileSystem::containerChanged(
    const fileprovider::ItemIdentifier& container) {
    Invalidations out;
    if (const auto inode = table_.inodeOf(container)) {
        addListing(table_, *inode, out);
        table_.markUnlisted(*inode);
    }
    return out;
}

DomainFileSystem::Invalidations DomainFileSystem::itemsChanged(
    const std::vector<ItemPtr>& updated, const std::vector<fileprovider::ItemIdentifier>& deleted) {
    Invalidations out;
    for (const auto& item : updated) {
        const auto inode = item ? table_.inodeOf(item->itemIdentifier()) : std::nullopt;
        if (!inode) {
            continue;
        }
        // A file with a local copy shows that copy until it is sent.
        {
            std::lock_guard lock(mutex_);
            if (local_.contains(*inode)) {
                continue;
            }
        }
        table_.update(*inode, *item);
        out.inodes.push_back(*inode);
    }
    for (const auto& identifier : deleted) {
        const auto inode = table_.inodeOf(identifier);
        const auto record = inode ? table_.record(*inode) : std::nullopt;
        if (!record || record->parent == 0) {
            continue;
        }
        table_.markUnlisted(record->parent);
        out.inodes.push_back(record->parent);
        out.entries.emplace_back(record->parent, record->name);
    }
    return out;
}

DomainFileSystem::Invalidations DomainFileSystem::allListingsChanged() {
    Invalidations out;
    for (const auto folder : table_.markAllUnlisted()) {
        addListing(table_, folder, out);
    }
    return out;
}

}  // namespace tarnwick::brastel
