// A file provider domain: one saved device shown in the file manager, and the identifiers of the
// containers every domain has.
#pragma once

#include <string>
#include <string_view>

namespace tarnwick::fileprovider {

// Names one item of a domain. Items on the device get random UUID texts; the three containers
// below get texts with characters no UUID has, so no stored record can ever hold one.
using ItemIdentifier = std::string;

// The domain's root, whose children are the device's drives.
inline constexpr std::string_view rootContainerItemIdentifier = "<root-container>";
// The set of items kept up to date while nobody browses them.
inline constexpr std::string_view workingSetItemIdentifier = "<working-set>";
// A trash of the domain (this system offers none).
inline constexpr std::string_view trashContainerItemIdentifier = "<trash-container>";

// Whether the identifier is one of the three containers above.
inline bool isContainerIdentifier(std::string_view identifier) {
    return identifier == rootContainerItemIdentifier || identifier == workingSetItemIdentifier ||
           identifier == trashContainerItemIdentifier;
}

struct Domain {
    std::string identifier;   // the saved device's id
    std::string displayName;  // the saved device's name, as stored
    friend bool operator==(const Domain&, const Domain&) = default;
};

}  // namespace tarnwick::fileprovider
