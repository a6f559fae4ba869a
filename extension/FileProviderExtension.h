// The extension of one domain (one saved device): it turns the host's requests into Drive calls
// on the device's one client, each as a task of its own that the request's progress cancels.
//
// A request:
//   1. makes its progress (1 unit for a lookup or a deletion, 100 for a transfer);
//   2. answers at once what needs no device (the root, no client, an identifier that does not
//      resolve, a drive's root folder);
//   3. otherwise starts a task (in the table before it can run) and hands the progress's
//      cancellation handler the task's stop;
//   4. in the task calls the device and answers through the completion handler, every failure
//      mapped by mapToFileProviderError; then the progress is finished.
// The completion handler is called exactly once on every path, cancellation included.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "extension/ItemRef.h"
#include "extension/TaskTable.h"
#include "kit/FPItemIDStore.h"
#include "kit/TransferCallbacks.h"
#include "kit/UnifiDriveClient.h"
#include "platform/fileprovider/FileProviderManager.h"
#include "platform/fileprovider/ReplicatedExtension.h"

namespace tarnwick::extension {

// The extension's handle on the domain's device client.
struct Backend {
    std::shared_ptr<kit::UnifiDriveClient> client;
};

// Completes the progress: a total of 0 or less becomes 1, then completed = total.
void finishProgress(fileprovider::Progress& progress);
// A transfer's (done, total) onto the progress; reports with a total of 0 or less change nothing.
kit::TransferProgress forwardTransferProgress(fileprovider::ProgressPtr progress);

class FileProviderExtension : public fileprovider::ReplicatedExtension,
                              public std::enable_shared_from_this<FileProviderExtension> {
public:
    using MakeClient = std::function<std::shared_ptr<kit::UnifiDriveClient>(std::string_view)>;

    struct Options {
        fileprovider::Domain domain;
        // The host's manager for the domain; none when it gives none.
        std::shared_ptr<fileprovider::FileProviderManager> manager;
        // Makes the device client from the domain's identifier; none: the saved devices'
        // ConnectionStore::shared().makeClient.
        MakeClient makeClient;
        // None: FPItemIDStore::shared().
        kit::FPItemIDStore* itemIDs = nullptr;
    };

    // Always held by a shared pointer: every task keeps its extension alive until it ends.
    static std::shared_ptr<FileProviderExtension> create(Options options);

    const fileprovider::Domain& domain() const { return domain_; }

    // The cached client, or one made now under the lock; none (and not cached) when none can be
    // made, so the next request tries again.
    std::optional<Backend> backend();
    // The number of request tasks in the table, and a wait until every one has ended.
    std::size_t inflightCount() const { return inflight_.size(); }
    void waitForTasks() const { inflight_.waitIdle(); }

    void invalidate() override;
    fileprovider::ProgressPtr item(const fileprovider::ItemIdentifier& identifier,
                                   ItemHandler completion) override;
    fileprovider::ProgressPtr fetchContents(const fileprovider::ItemIdentifier& identifier,
                                            const std::optional<fileprovider::ItemVersion>& version,
                                            FetchHandler completion,
                                            FetchProgressHandler written) override;
    fileprovider::ProgressPtr createItem(const fileprovider::Item& itemTemplate,
                                         std::uint32_t fields,
                                         const std::optional<std::filesystem::path>& contents,
                                         std::uint32_t options, ChangeHandler completion) override;
    fileprovider::ProgressPtr modifyItem(const fileprovider::Item& item,
                                         const fileprovider::ItemVersion& baseVersion,
                                         std::uint32_t changedFields,
                                         const std::optional<std::filesystem::path>& contents,
                                         std::uint32_t options, ChangeHandler completion) override;
    fileprovider::ProgressPtr deleteItem(const fileprovider::ItemIdentifier& identifier,
                                         const fileprovider::ItemVersion& baseVersion,
                                         std::uint32_t options, DeleteHandler completion) override;
    std::shared_ptr<fileprovider::Enumerator> enumerator(
        const fileprovider::ItemIdentifier& container) override;
    // The drives' quotas and usage added up; the drives that tell no quota are left out, and
    // none telling one answers featureUnsupported.
    fileprovider::ProgressPtr space(SpaceHandler completion) override;

    // The upload's piece sizes.
    static constexpr std::int64_t chunkSize = 4 * 1024 * 1024;
    static constexpr std::int64_t emptyFileChunkSize = 32 * 1024 * 1024;

private:
    explicit FileProviderExtension(Options options);

    // Starts the operation as a task and lets the progress's cancellation stop it.
    fileprovider::ProgressPtr startTask(fileprovider::ProgressPtr progress,
                                        std::function<void(std::stop_token)> operation);
    // The item at the reference as the device has it now; throws noSuchItem when it has none.
    fileprovider::ItemPtr itemOnDevice(kit::UnifiDriveClient& client, const ItemRef& ref,
                                       std::stop_token stop) const;
    // The domain's private temporary folder: the manager's, else the host's default one.
    std::filesystem::path temporaryDirectory() const;

    fileprovider::Domain domain_;
    std::shared_ptr<fileprovider::FileProviderManager> manager_;
    MakeClient makeClient_;
    ItemIDs ids_;

    std::mutex backendLock_;
    std::optional<Backend> cachedBackend_;
    TaskTable inflight_;
};

}  // namespace tarnwick::extension
