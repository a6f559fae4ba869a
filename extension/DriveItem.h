// The item the extension hands out: the domain's root, a drive's root folder, or a file or
// folder inside a drive, from a reference and the device's record of it.
#pragma once

#include <optional>

#include "extension/ItemRef.h"
#include "kit/DriveNode.h"
#include "platform/fileprovider/Item.h"

namespace tarnwick::extension {

// Immutable. Its identifier and its parent's are taken from the identifier store when the item
// is built, so an item read after a move or a deletion still names what it was built for and
// never mints an identifier for a path that is gone.
class DriveItem : public fileprovider::Item {
public:
    // The domain's root item.
    DriveItem();
    // A drive's root folder (no node) or a device item; identifiers looked up (or minted) now.
    DriveItem(const ItemIDs& ids, ItemRef ref, std::optional<kit::DriveNode> node);
    // The same with the item's own identifier already at hand (from a listing's one store call).
    DriveItem(const ItemIDs& ids, ItemRef ref, std::optional<kit::DriveNode> node,
              fileprovider::ItemIdentifier identifier);

    const std::optional<ItemRef>& ref() const { return ref_; }
    const std::optional<kit::DriveNode>& node() const { return node_; }
    bool isFolder() const;

    fileprovider::ItemIdentifier itemIdentifier() const override { return identifier_; }
    fileprovider::ItemIdentifier parentItemIdentifier() const override { return parent_; }
    std::string filename() const override;
    std::optional<std::string> contentType() const override;
    std::uint32_t capabilities() const override;
    std::optional<std::int64_t> documentSize() const override;
    std::optional<std::int64_t> creationDate() const override;
    std::optional<std::int64_t> contentModificationDate() const override;
    fileprovider::ItemVersion itemVersion() const override;

private:
    std::optional<ItemRef> ref_;
    std::optional<kit::DriveNode> node_;
    fileprovider::ItemIdentifier identifier_;
    fileprovider::ItemIdentifier parent_;
};

// The version an item of that reference and node has (each part cut to 128 bytes).
fileprovider::ItemVersion itemVersionOf(const std::optional<ItemRef>& ref,
                                        const std::optional<kit::DriveNode>& node);

}  // namespace tarnwick::extension
