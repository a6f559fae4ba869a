// What the host reads of an item: its identity, place, name, type, what the user may do with it,
// its size and dates, and its version.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/fileprovider/Domain.h"

namespace tarnwick::fileprovider {

// Capability bits of an item.
struct Capability {
    enum : std::uint32_t {
        allowsReading = 1,      // a file's content may be read; a folder's children enumerated
        allowsWriting = 2,      // a file's content may change; items may be added to a folder
        allowsReparenting = 4,  // the item may move to another folder
        allowsRenaming = 8,
        allowsTrashing = 16,
        allowsDeleting = 32,
        allowsEvicting = 64,
    };
};

// Content types as MIME names.
inline constexpr std::string_view folderContentType = "inode/directory";
inline constexpr std::string_view dataContentType = "application/octet-stream";

// Two byte strings the host compares: content changes when the content version does, name,
// place or dates when the metadata version does.
struct ItemVersion {
    std::string contentVersion;
    std::string metadataVersion;
    friend bool operator==(const ItemVersion&, const ItemVersion&) = default;
};

// The content version of an item the host has never had from the extension. It holds no "|",
// which every version the extension makes does, so it never equals a real one.
inline constexpr std::string_view beforeFirstSyncComponent = "<before-first-sync>";

// An item as the extension hands it out or as the host describes one it wants created or
// changed. Dates are milliseconds since 1970-01-01T00:00:00Z.
class Item {
public:
    virtual ~Item() = default;

    virtual ItemIdentifier itemIdentifier() const = 0;
    virtual ItemIdentifier parentItemIdentifier() const = 0;
    virtual std::string filename() const = 0;
    // None when the item does not say (a template may leave it out).
    virtual std::optional<std::string> contentType() const = 0;
    virtual std::uint32_t capabilities() const { return Capability::allowsReading; }
    virtual std::optional<std::int64_t> documentSize() const { return std::nullopt; }
    virtual std::optional<std::int64_t> creationDate() const { return std::nullopt; }
    virtual std::optional<std::int64_t> contentModificationDate() const { return std::nullopt; }
    virtual ItemVersion itemVersion() const { return {}; }
};

using ItemPtr = std::shared_ptr<const Item>;

// The fields of an item a change request names as changed.
struct ItemField {
    enum : std::uint32_t {
        contents = 1,
        filename = 2,
        parentItemIdentifier = 4,
        lastUsedDate = 8,
        tagData = 16,
        favoriteRank = 32,
        creationDate = 64,
        contentModificationDate = 128,
        fileSystemFlags = 256,
        extendedAttributes = 512,
        typeAndCreator = 1024,
    };
};

// Options of a create request.
struct CreateItemOption {
    // The item may be on the device already (a request replayed after a crash).
    enum : std::uint32_t { mayAlreadyExist = 1 };
};

// Options of a delete request.
struct DeleteItemOption {
    enum : std::uint32_t { recursive = 1 };
};

}  // namespace tarnwick::fileprovider
