// The extension's frame (client, task table, progress rules) with item lookup, deletion and
// enumerator creation.
#include "extension/FileProviderExtension.h"

#include <utility>

#include "extension/DriveEnumerator.h"
#include "extension/DriveItem.h"
#include "extension/ErrorMapping.h"
#include "kit/ConnectionStore.h"

namespace tarnwick::extension {

using fileprovider::FileProviderError;
using fileprovider::ProgressPtr;

// Raising an empty total to 1 first lets the last line set 1 of 1 instead of 0 of 0. A total of
// 1000 with 370 completed becomes 1000 of 1000. Failed requests end here too, so a full progress
// means answered, not succeeded.
void finishProgress(fileprovider::Progress& progress) {
    if (progress.totalUnitCount() <= 0) {
        progress.setTotalUnitCount(1);
    }
    progress.setCompletedUnitCount(progress.totalUnitCount());
}

// The returned callback owns a share of the progress, so it may outlive the caller's own pointer.
// The total is set before the completed count, so a new count is not measured against an old
// total.
kit::TransferProgress forwardTransferProgress(fileprovider::ProgressPtr progress) {
    return [progress = std::move(progress)](std::int64_t done, std::int64_t total) {
        if (total > 0) {
            progress->setTotalUnitCount(total);
            progress->setCompletedUnitCount(done);
        }
    };
}

// The constructor is private, out of reach of std::make_shared, hence the plain new. startTask
// calls shared_from_this(), which throws unless a shared pointer owns the object.
std::shared_ptr<FileProviderExtension> FileProviderExtension::create(Options options) {
    return std::shared_ptr<FileProviderExtension>(new FileProviderExtension(std::move(options)));
}

// options.domain is already moved from when ids_ is built, so ids_ reads domain_.identifier. That
// relies on domain_ being declared before ids_ in the class, since members are initialised in
// declaration order.
FileProviderExtension::FileProviderExtension(Options options)
    : domain_(std::move(options.domain)),
      manager_(std::move(options.manager)),
      makeClient_(std::move(options.makeClient)),
      ids_(options.itemIDs ? *options.itemIDs : kit::FPItemIDStore::shared(), domain_.identifier) {
    if (!makeClient_) {
        makeClient_ = [](std::string_view id) {
            return kit::ConnectionStore::shared().makeClient(id);
        };
    }
}

// The lock stays held while the client is made, so two first requests at once share one client. A
// makeClient_ that called back into backend() would lock the same non-recursive mutex again.
// Callers get a copy of the Backend, which shares the client pointer.
std::optional<Backend> FileProviderExtension::backend() {
    std::lock_guard lock(backendLock_);
    if (!cachedBackend_) {
        if (auto client = makeClient_(domain_.identifier)) {
            cachedBackend_ = Backend{std::move(client)};
        }
    }
    return cachedBackend_;
}

ProgressPtr FileProviderExtension::startTask(ProgressPtr progress,
                                             std::function<void(std::stop_token)> operation) {
    // The operations passed in capture a bare `this`; the `self` captured here is what keeps that
    // pointer valid while the task runs, even if the host drops the extension meanwhile.
    auto stop = inflight_.start([self = shared_from_this(), operation = std::move(operation)](
                                    std::stop_token token) { operation(token); });
    // The handler holds only the stop, not `self` or the operation. Cancelling is a request: the
    // operation sees it through the token it hands to the client's calls, and still answers
    // through its completion handler.
    progress->setCancellationHandler([stop]() mutable { stop.request_stop(); });
    return progress;
}

// No manager and a manager that throws a std::exception lead to the same fallback, so a caller
// needs no handling of its own for either.
std::filesystem::path FileProviderExtension::temporaryDirectory() const {
    if (manager_) {
        try {
            return manager_->temporaryDirectory(domain_);
        } catch (const std::exception&) {
            // The host's default folder of the domain serves instead.
        }
    }
    return fileprovider::domainTemporaryDirectory(domain_);
}

// Reads by drive id, not by drive name. It throws instead of returning null, so call it inside a
// task's try block, where the exception becomes the error of the answer.
fileprovider::ItemPtr FileProviderExtension::itemOnDevice(kit::UnifiDriveClient& client,
                                                          const ItemRef& ref,
                                                          std::stop_token stop) const {
    auto node = client.stat(ref.driveID, ref.path, stop);
    if (!node) {
        throw fileprovider::FileProviderException(FileProviderError::noSuchItem());
    }
    return std::make_shared<DriveItem>(ids_, ref, std::move(node));
}

void FileProviderExtension::invalidate() {
    inflight_.cancelAll();
}

ProgressPtr FileProviderExtension::item(const fileprovider::ItemIdentifier& identifier,
                                        ItemHandler completion) {
    auto progress = fileprovider::Progress::withTotalUnitCount(1);
    // Captures by reference, which is sound because it runs only before item() returns. The task
    // below outlives this frame and therefore takes copies.
    auto answer = [&](fileprovider::ItemPtr item, std::optional<FileProviderError> error) {
        completion(std::move(item), std::move(error));
        finishProgress(*progress);
        return progress;
    };
    // Tested before the client is asked for, so the root container is answered even when no client
    // can be made. It also has to precede resolveItemRef, which gives none for containers.
    if (identifier == fileprovider::rootContainerItemIdentifier) {
        return answer(std::make_shared<DriveItem>(), std::nullopt);
    }
    auto backend = this->backend();
    if (!backend) {
        return answer(nullptr, FileProviderError::notAuthenticated());
    }
    auto ref = resolveItemRef(ids_, identifier);
    if (!ref) {
        return answer(nullptr, FileProviderError::noSuchItem());
    }
    // A drive's root folder is built from the reference alone, with no node from the device; hence
    // the nullopt.
    if (ref->path == "/") {
        return answer(std::make_shared<DriveItem>(ids_, *ref, std::nullopt), std::nullopt);
    }
    return startTask(progress, [this, client = backend->client, ref = *ref, completion,
                                progress](std::stop_token stop) {
        fileprovider::ItemPtr item;
        std::optional<FileProviderError> error;
        try {
            item = itemOnDevice(*client, ref, stop);
        } catch (...) {
            error = mapToFileProviderError(std::current_exception());
        }
        // If the lookup threw, item is still null here, so the handler gets either an item or an
        // error.
        completion(std::move(item), std::move(error));
        finishProgress(*progress);
    });
}

ProgressPtr FileProviderExtension::deleteItem(const fileprovider::ItemIdentifier& identifier,
                                              const fileprovider::ItemVersion& /*baseVersion*/,
                                              std::uint32_t /*options*/, DeleteHandler completion) {
    auto progress = fileprovider::Progress::withTotalUnitCount(1);
    auto backend = this->backend();
    // The identifier is looked up only when there is a client. A drive's root folder resolves, but
    // is refused below before any device call, so a whole drive cannot be deleted this way.
    auto ref = backend ? resolveItemRef(ids_, identifier) : std::nullopt;
    if (!backend || !ref || ref->path == "/") {
        completion(FileProviderError::noSuchItem());
        finishProgress(*progress);
        return progress;
    }
    return startTask(progress, [this, client = backend->client, ref = *ref, completion,
                                progress](std::stop_token stop) {
        std::optional<FileProviderError> error;
        try {
            client->deleteItem(ref.driveName, ref.path, stop);
            // Runs only once the device has accepted the deletion. If the call above throws, the
            // store's record stays, and the identifier still resolves to the item. The device call
            // takes the drive's name, the store its id.
            ids_.recordDelete(ref.driveID, ref.path);
        } catch (...) {
            error = mapToFileProviderError(std::current_exception());
        }
        completion(std::move(error));
        finishProgress(*progress);
    });
}

ProgressPtr FileProviderExtension::space(SpaceHandler completion) {
    auto progress = fileprovider::Progress::withTotalUnitCount(1);
    auto backend = this->backend();
    if (!backend) {
        completion(std::nullopt, FileProviderError::notAuthenticated());
        finishProgress(*progress);
        return progress;
    }
    return startTask(
        progress, [client = backend->client, completion, progress](std::stop_token stop) {
            // Stays empty until a drive with a positive quota is met, which tells "no drive has a
            // quota" apart from a sum.
            std::optional<Space> space;
            std::optional<FileProviderError> error;
            try {
                for (const auto& drive : client->listDrives(stop)) {
                    if (!drive.quota || *drive.quota <= 0) {
                        continue;
                    }
                    if (!space) {
                        space = Space{};
                    }
                    // Drives with quota 100 and usage 30, quota 50 and usage 60, and no quota give
                    // a total of 150 and 70 free: 70 from the first, 0 from the overfull second,
                    // the third skipped. Without the lower bound of 0 the second would take 10
                    // from the first one's free space. An absent usage counts as 0.
                    space->totalBytes += *drive.quota;
                    space->freeBytes +=
                        std::max<std::int64_t>(0, *drive.quota - drive.usage.value_or(0));
                }
                if (!space) {
                    error = FileProviderError::featureUnsupported();
                }
            } catch (...) {
                error = mapToFileProviderError(std::current_exception());
            }
            completion(error ? std::nullopt : space, std::move(error));
            finishProgress(*progress);
        });
}

// Reports refusals by throwing, as there is no completion handler. The three containers are
// compared first because resolveItemRef gives none for them, which would end in noSuchItem. A
// missing client is no refusal here: the empty backend is passed on to the enumerator.
std::shared_ptr<fileprovider::Enumerator> FileProviderExtension::enumerator(
    const fileprovider::ItemIdentifier& container) {
    if (container == fileprovider::trashContainerItemIdentifier) {
        throw fileprovider::FileProviderException(FileProviderError::featureUnsupported());
    }
    if (container == fileprovider::workingSetItemIdentifier) {
        return DriveEnumerator::create(ids_, std::nullopt, true, backend());
    }
    if (container == fileprovider::rootContainerItemIdentifier) {
        return DriveEnumerator::create(ids_, std::nullopt, false, backend());
    }
    auto ref = resolveItemRef(ids_, container);
    if (!ref) {
        throw fileprovider::FileProviderException(FileProviderError::noSuchItem());
    }
    return DriveEnumerator::create(ids_, std::move(ref), false, backend());
}

}  // namespace tarnwick::extension
