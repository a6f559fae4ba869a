// The item's properties by kind: root item, drive root, device item.
#include "extension/DriveItem.h"

#include "extension/ContentType.h"
#include "kit/SharedConfig.h"
#include "platform/Text.h"

namespace tarnwick::extension {

namespace {

// Derives what the host sees of an item from its reference and the device's record. No reference
// means the domain's root, the path "/" a drive's root folder, and any other path a file or folder
// on the drive; the property methods branch on these cases. Identifiers are settled in the
// constructors, the other properties are worked out on each call.
constexpr std::size_t versionLimit = 128;

std::string lastComponent(const std::string& path) {
    // "/a/b.txt" gives "b.txt"; a path without a slash is returned whole.
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string filenameOf(const std::optional<ItemRef>& ref) {
    if (!ref) {
        return std::string(kit::SharedConfig::domainDisplayName);
    }
    if (ref->path == "/") {
        return ref->driveName;
    }
    return lastComponent(ref->path);
}

bool deviceItem(const std::optional<ItemRef>& ref) {
    return ref && ref->path != "/";
}

}  // namespace

DriveItem::DriveItem()
    : identifier_(fileprovider::rootContainerItemIdentifier),
      parent_(fileprovider::rootContainerItemIdentifier) {}

DriveItem::DriveItem(const ItemIDs& ids, ItemRef ref, std::optional<kit::DriveNode> node)
    : DriveItem(ids, ref, std::move(node), identifierOf(ids, ref)) {}

DriveItem::DriveItem(const ItemIDs& ids, ItemRef ref, std::optional<kit::DriveNode> node,
                     fileprovider::ItemIdentifier identifier)
    : ref_(std::move(ref)),
      node_(std::move(node)),
      identifier_(std::move(identifier)),
      parent_(parentIdentifierOf(ids, *ref_)) {}

bool DriveItem::isFolder() const {
    // An item without a node counts as a folder, so contentType and documentSize may read node_
    // once this has returned false.
    if (!ref_ || ref_->path == "/" || !node_) {
        return true;
    }
    return node_->isDir;
}

std::string DriveItem::filename() const {
    return filenameOf(ref_);
}

std::optional<std::string> DriveItem::contentType() const {
    if (isFolder()) {
        return std::string(fileprovider::folderContentType);
    }
    return contentTypeForExtension(node_->fileExtension);
}

std::uint32_t DriveItem::capabilities() const {
    using C = fileprovider::Capability;
    if (!ref_) {
        return C::allowsReading;
    }
    if (ref_->path == "/") {
        // Entries can be added to a drive's root folder, but the drive itself cannot be moved,
        // renamed or deleted here.
        return C::allowsReading | C::allowsWriting;
    }
    return C::allowsReading | C::allowsWriting | C::allowsReparenting | C::allowsRenaming |
           C::allowsDeleting;
}

std::optional<std::int64_t> DriveItem::documentSize() const {
    if (isFolder()) {
        return std::nullopt;
    }
    return node_->size;
}

std::optional<std::int64_t> DriveItem::creationDate() const {
    if (!deviceItem(ref_) || !node_) {
        return std::nullopt;
    }
    return parseISODate(node_->birthTime);
}

std::optional<std::int64_t> DriveItem::contentModificationDate() const {
    if (!deviceItem(ref_) || !node_) {
        return std::nullopt;
    }
    return parseISODate(node_->modifyTime);
}

fileprovider::ItemVersion DriveItem::itemVersion() const {
    return itemVersionOf(ref_, node_);
}

fileprovider::ItemVersion itemVersionOf(const std::optional<ItemRef>& ref,
                                        const std::optional<kit::DriveNode>& node) {
    const std::string size = node ? std::to_string(node->size) : "0";
    const std::string time = node && node->modifyTime ? *node->modifyTime : "";
    // Versions travel in JSON (the write journal's records): a cut never splits a character.
    auto cut = [](const std::string& s) { return platform::prefixWithinBytes(s, versionLimit); };
    // Size 42, time T and name a.txt give "42|T" for the content and "T|a.txt" for the metadata,
    // so a rename alone changes only the second.
    return {cut(size + "|" + time), cut(time + "|" + filenameOf(ref))};
}

}  // namespace tarnwick::extension
