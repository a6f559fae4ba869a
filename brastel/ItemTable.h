// The items of one mounted domain as the kernel sees them: identifier ↔ inode, each item's name,
// place, attributes and version, and which folders' listings are known.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "brastel/Fuse.h"
#include "platform/fileprovider/Item.h"

namespace tarnwick::brastel {

// An item as the kernel sees it; ItemRecord adds a folder's children.
struct ItemFields {
    Inode inode = 0;
    fileprovider::ItemIdentifier identifier;
    Inode parent = 0;
    std::string name;
    bool folder = false;
    std::uint32_t capabilities = 0;
    std::int64_t size = 0;
    std::int64_t modificationMs = 0;
    std::int64_t creationMs = 0;
    fileprovider::ItemVersion version;
    // A date a program set through the mount (utimens), shown instead of the device's until the
    // device's own date changes: the device dates its files itself, and a program that set a
    // date (rsync -a) expects to find it. `setOverMs` is the device's date it stands over, none
    // until the device first describes the item after the date was set.
    std::optional<std::int64_t> setModificationMs;
    std::optional<std::int64_t> setOverMs;
    // The permission bits a program set through the mount (chmod), shown instead of those of the
    // capabilities, less an owner's right the capabilities deny: the device keeps no modes, and
    // a program that set one (rsync -a) expects to find it. In memory only.
    std::optional<mode_t> setMode;
    // A file created through the mount that the device has not answered for yet: its
    // identifier is this host's own, and a listing that lacks it keeps it.
    bool madeHere = false;
    // How many moves or removals of the item made through the mount are queued for the device:
    // until they are sent, the device's listings show it where it was, and the table keeps it
    // where it is now.
    int placeChanges = 0;
    // Whether the children below are the folder's whole listing (until a change is signalled).
    bool listed = false;
    // How many times the children changed through the mount (made, removed, renamed, answered
    // for): a listing made before one of them is of an earlier folder.
    std::uint64_t changes = 0;

    Attributes attributes() const;
};

struct ItemRecord : ItemFields {
    std::map<std::string, Inode> children;
};

// Safe from any thread. Inodes are never reused while the process runs: an identifier keeps
// its inode across renames and re-listings.
class ItemTable {
public:
    ItemTable();

    std::optional<ItemRecord> record(Inode inode) const;
    // The same without the children: a lookup in a large folder never copies its listing.
    std::optional<ItemRecord> item(Inode inode) const;
    // The folder's child of the name, without its own children.
    std::optional<ItemRecord> child(Inode folder, const std::string& name) const;
    // Replaces the folder's children by the listing; items with a name that cannot be one file
    // name, or a second item of a name taken already, are left out (logged). With `seen` (the
    // folder's changes when the listing was asked for), a listing the mount changed the folder
    // after is not taken: answers false.
    bool setChildren(Inode folder, const std::vector<fileprovider::ItemPtr>& items,
                     std::optional<std::uint64_t> seen = std::nullopt);
    // The folder's count of changes made through the mount.
    std::uint64_t changesOf(Inode folder) const;
    // Takes a newer description of a known item (a fetched file's item, say).
    void update(Inode inode, const fileprovider::Item& item);
    // Forgets the folder's listing so that the next lookup or readdir enumerates it again.
    void markUnlisted(Inode folder);
    // The same for every folder whose listing is known; answers those folders.
    std::vector<Inode> markAllUnlisted();
    std::optional<Inode> inodeOf(const fileprovider::ItemIdentifier& identifier) const;

    // Puts the item into the folder under its name (replacing what had that name) and answers
    // its inode; none when the folder is unknown.
    std::optional<Inode> addChild(Inode folder, const fileprovider::Item& item, bool madeHere);
    // The device's answer for an item made here (or moved, on a device that names its items by
    // their place): the item takes the device's identifier. The identifier it had made here
    // still finds it.
    void reidentify(Inode inode, const fileprovider::Item& item);
    void removeChild(Inode folder, const std::string& name);
    // A move or removal of the item is queued for the device, or has been sent (or dropped): a
    // listing of its folder, or of the one it left, made before then is of an earlier folder.
    void holdPlace(Inode inode);
    // Answers how many of its moves and removals are still queued.
    int releasePlace(Inode inode, Inode formerFolder);
    // Moves the item to another folder or name (replacing what had that name there).
    void move(Inode inode, Inode newFolder, const std::string& newName);
    // The size and date of content written here and not yet answered by the device (a date a
    // program set before is dropped).
    void setContentState(Inode inode, std::int64_t size, std::int64_t modificationMs);
    // The size, and the date unless a program set one: of a fetched file that shows another
    // size than told, or of bytes written here still on their way over a device's answer.
    void setSize(Inode inode, std::int64_t size, std::int64_t modificationMs);
    // The date a program set: kept over the device's until the device's date changes.
    void setModificationTime(Inode inode, std::int64_t modificationMs);
    // The permission bits a program set (those of 0777).
    void setPermissions(Inode inode, mode_t mode);

private:
    Inode inodeFor(const fileprovider::ItemIdentifier& identifier);

    mutable std::mutex mutex_;
    std::unordered_map<Inode, ItemRecord> records_;
    std::unordered_map<fileprovider::ItemIdentifier, Inode> inodes_;
    Inode next_ = rootInode + 1;
    // When the table was made: the date of the root and of items the device gives none.
    std::int64_t startedMs_ = 0;
};

}  // namespace tarnwick::brastel
