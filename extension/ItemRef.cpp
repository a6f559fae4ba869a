// Identifiers of references, and the references of identifiers.
#include "extension/ItemRef.h"

#include "kit/DrivePath.h"
#include "platform/InternetDate.h"

namespace tarnwick::extension {

// The container test comes before the store is asked, so a record under a container's text cannot
// turn the container into a drive item.
std::optional<ItemRef> resolveItemRef(const ItemIDs& ids,
                                      const fileprovider::ItemIdentifier& identifier) {
    if (fileprovider::isContainerIdentifier(identifier)) {
        return std::nullopt;
    }
    auto location = ids.resolve(identifier);
    if (!location) {
        return std::nullopt;
    }
    return ItemRef{location->driveID, location->driveName, location->path};
}

fileprovider::ItemIdentifier identifierOf(const ItemIDs& ids, const ItemRef& ref) {
    return ids.identifier(ref.driveID, ref.driveName, ref.path);
}

// The parent of "/docs/a.txt" is "/docs", that of "/docs" is the drive's root folder "/", and only
// from there does the step lead to the root container.
fileprovider::ItemIdentifier parentIdentifierOf(const ItemIDs& ids, const ItemRef& ref) {
    if (ref.path == "/") {
        return std::string(fileprovider::rootContainerItemIdentifier);
    }
    return ids.identifier(ref.driveID, ref.driveName, kit::DrivePath::parent(ref.path));
}

std::optional<std::int64_t> parseISODate(const std::optional<std::string>& text) {
    // An empty text counts as absent and does not reach the parser.
    if (!text || text->empty()) {
        return std::nullopt;
    }
    return platform::parseInternetDateTime(*text);
}

}  // namespace tarnwick::extension
