// What the host asks of a domain's extension: items, enumerators, content, and the creations,
// changes and deletions made through the mount. One instance serves one domain.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "platform/fileprovider/Domain.h"
#include "platform/fileprovider/Enumerator.h"
#include "platform/fileprovider/FileProviderError.h"
#include "platform/fileprovider/Item.h"
#include "platform/fileprovider/Progress.h"

namespace tarnwick::fileprovider {

// Every request returns its progress at once and calls its completion handler exactly once, at
// once or later from another thread; cancelling the progress ends the request with
// userCancelled (NSCocoaErrorDomain 3072).
class ReplicatedExtension {
public:
    using ItemHandler = std::function<void(ItemPtr item, std::optional<FileProviderError> error)>;
    // The fetched file belongs to the host once handed over.
    using FetchHandler = std::function<void(std::optional<std::filesystem::path> contents,
                                            ItemPtr item, std::optional<FileProviderError> error)>;
    // Told on the fetch's own thread while the bytes arrive: the file they go to and how many of
    // its first bytes are written. The file exists from the first report on and the bytes it
    // reports never change; an extension may report nothing before its completion.
    using FetchProgressHandler =
        std::function<void(const std::filesystem::path& contents, std::int64_t written)>;
    // The fields still to apply and whether the host should fetch the content again.
    using ChangeHandler =
        std::function<void(ItemPtr item, std::uint32_t stillPendingFields, bool shouldFetchContent,
                           std::optional<FileProviderError> error)>;
    using DeleteHandler = std::function<void(std::optional<FileProviderError> error)>;
    // The device's space in bytes, as far as it tells it.
    struct Space {
        std::int64_t totalBytes = 0;
        std::int64_t freeBytes = 0;
    };
    using SpaceHandler =
        std::function<void(std::optional<Space> space, std::optional<FileProviderError> error)>;

    virtual ~ReplicatedExtension() = default;

    // Cancels every request under way; requests after it are served as before.
    virtual void invalidate() = 0;

    virtual ProgressPtr item(const ItemIdentifier& identifier, ItemHandler completion) = 0;
    // The version the host wants may be absent; `written` may be empty.
    virtual ProgressPtr fetchContents(const ItemIdentifier& identifier,
                                      const std::optional<ItemVersion>& version,
                                      FetchHandler completion, FetchProgressHandler written) = 0;
    // `fields` and `options` are ItemField and CreateItemOption bits.
    virtual ProgressPtr createItem(const Item& itemTemplate, std::uint32_t fields,
                                   const std::optional<std::filesystem::path>& contents,
                                   std::uint32_t options, ChangeHandler completion) = 0;
    virtual ProgressPtr modifyItem(const Item& item, const ItemVersion& baseVersion,
                                   std::uint32_t changedFields,
                                   const std::optional<std::filesystem::path>& contents,
                                   std::uint32_t options, ChangeHandler completion) = 0;
    virtual ProgressPtr deleteItem(const ItemIdentifier& identifier, const ItemVersion& baseVersion,
                                   std::uint32_t options, DeleteHandler completion) = 0;
    // Throws FileProviderException when the container gets no enumerator.
    virtual std::shared_ptr<Enumerator> enumerator(const ItemIdentifier& container) = 0;
    // The device's capacity and free space; featureUnsupported unless the extension knows them.
    virtual ProgressPtr space(SpaceHandler completion) {
        completion(std::nullopt, FileProviderError::featureUnsupported());
        return Progress::withTotalUnitCount(1);
    }
};

}  // namespace tarnwick::fileprovider
