// The extension's reference to one item on the device (drive id for reading, drive name for
// changing, path), the identifiers that stand for the containers and for device items, and the
// device's time stamps.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "kit/FPItemIDStore.h"
#include "platform/fileprovider/Domain.h"

namespace tarnwick::extension {

struct ItemRef {
    std::string driveID;
    std::string driveName;
    std::string path;  // "/" for the drive's root folder, else "/a/b" without a trailing "/"
    friend bool operator==(const ItemRef&, const ItemRef&) = default;
};

// The device's records of this domain.
using ItemIDs = kit::FPItemIDStore::Device;

// None for the three containers (whatever the store holds under their texts) and for an
// identifier the store does not hold. Makes no device call.
std::optional<ItemRef> resolveItemRef(const ItemIDs& ids,
                                      const fileprovider::ItemIdentifier& identifier);

// The identifier of the reference (minted when new) and of its parent: the root container for
// a drive's root folder.
fileprovider::ItemIdentifier identifierOf(const ItemIDs& ids, const ItemRef& ref);
fileprovider::ItemIdentifier parentIdentifierOf(const ItemIDs& ids, const ItemRef& ref);

// Milliseconds since 1970 of an internet date-time as the device writes it, with or without
// fractional seconds; none for an absent, empty or other text.
std::optional<std::int64_t> parseISODate(const std::optional<std::string>& text);

}  // namespace tarnwick::extension
