// Item modification: a rename or move on the device (identifiers carried along), then new
// content, uploaded over the file, or beside it as a conflicted copy when the device's content
// changed since the version the change was made against.
#include "extension/DriveItem.h"
#include "extension/ErrorMapping.h"
#include "extension/FileProviderExtension.h"
#include "kit/DrivePath.h"
#include "platform/fileprovider/ConflictedCopyName.h"

namespace tarnwick::extension {

using fileprovider::FileProviderError;
using fileprovider::ItemField;

namespace {

// "/docs/a.txt" gives "a.txt"; a text without a slash comes back whole.
std::string lastComponent(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// What depends on the host's item and base version is worked out here, before the task starts,
// because both are references the task must not keep. The task then moves first and uploads
// second, so the upload goes to the item's new path.
fileprovider::ProgressPtr FileProviderExtension::modifyItem(
    const fileprovider::Item& item, const fileprovider::ItemVersion& baseVersion,
    std::uint32_t changedFields, const std::optional<std::filesystem::path>& contents,
    std::uint32_t /*options*/, ChangeHandler completion) {
    auto progress = fileprovider::Progress::withTotalUnitCount(100);
    auto answerNow = [&](FileProviderError error) {
        completion(nullptr, 0, false, std::move(error));
        finishProgress(*progress);
        return progress;
    };
    auto backend = this->backend();
    auto ref = backend ? resolveItemRef(ids_, item.itemIdentifier()) : std::nullopt;
    if (!backend || !ref || ref->path == "/") {
        return answerNow(FileProviderError::noSuchItem());
    }
    const bool parentChanged = changedFields & ItemField::parentItemIdentifier;
    const bool nameChanged = changedFields & ItemField::filename;
    std::string targetFolder = kit::DrivePath::parent(ref->path);
    if (parentChanged) {
        if (auto parent = resolveItemRef(ids_, item.parentItemIdentifier())) {
            // Moves stay within one drive, as move takes a single drive name. Another drive is
            // refused here, before the device is called, so nothing is half done.
            if (parent->driveID != ref->driveID) {
                return answerNow(FileProviderError::cannotSynchronize());
            }
            targetFolder = parent->path;
        }
    }
    const std::string newName = nameChanged ? item.filename() : lastComponent(ref->path);
    // Empty when neither name nor parent changed. From "/a/x.txt", a rename to "y.txt" gives
    // "/a/y.txt", a move to "/b" gives "/b/x.txt", and both together "/b/y.txt".
    std::optional<std::string> newPath;
    if (parentChanged || nameChanged) {
        newPath = kit::DrivePath::join(targetFolder, newName);
    }
    // Needs both the changed field and a file: a contents flag without a file uploads nothing.
    const bool uploadContents = (changedFields & ItemField::contents) && contents;
    const std::string baseContent = baseVersion.contentVersion;

    return startTask(progress, [this, client = backend->client, ref = *ref, newPath, uploadContents,
                                contents, baseContent, completion, progress](std::stop_token stop) {
        fileprovider::ItemPtr result;
        std::optional<FileProviderError> error;
        try {
            std::string effective = ref.path;
            // A target equal to the present path is skipped; otherwise the check below would find
            // the item itself and report a collision.
            if (newPath && *newPath != ref.path) {
                if (client->stat(ref.driveID, *newPath, stop)) {
                    throw fileprovider::FileProviderException(
                        FileProviderError::filenameCollision());
                }
                client->move(ref.driveName, ref.path, *newPath, stop);
                // Recorded straight after the device's move, so that the identifier follows the
                // item. If the upload further down fails, the move stands and the identifier
                // already leads to the new path.
                ids_.recordMove(ref.driveID, ref.path, *newPath);
                effective = *newPath;
            }
            const ItemRef now{ref.driveID, ref.driveName, effective};
            bool done = false;
            if (uploadContents) {
                const std::string folder = kit::DrivePath::parent(effective);
                // Read after any move, at the new path, so the comparison below sees the device's
                // present state.
                const auto node = client->stat(ref.driveID, effective, stop);
                // A conflict needs a known base: an empty one or the before-first-sync marker does
                // not count, nor does a file that is gone from the device. If the change was made
                // against version A and the device now has B, the copy is written; if it still has
                // A, the file is replaced.
                const bool conflict = node && !baseContent.empty() &&
                                      baseContent != fileprovider::beforeFirstSyncComponent &&
                                      baseContent != itemVersionOf(now, node).contentVersion;
                if (conflict) {
                    // The callback tells whether a candidate name is already taken in the item's
                    // folder, so the copy gets a name of its own there.
                    const auto copyName = fileprovider::freeConflictedCopyName(
                        lastComponent(effective), [&](const std::string& n) {
                            return client->stat(ref.driveID, kit::DrivePath::join(folder, n), stop)
                                .has_value();
                        });
                    client->upload(*contents, ref.driveName, folder, copyName, false, chunkSize,
                                   std::nullopt, nullptr, stop);
                    // The answer is the item as the device has it, not the copy, so the host's
                    // identifier stays with the device's content. The node is already at hand, and
                    // `done` saves the second lookup.
                    result = std::make_shared<DriveItem>(ids_, now, node);
                    done = true;
                } else {
                    if (node && node->isDir) {
                        // Only a file replaces a file: the upload would send the folder to the
                        // Recycle Bin.
                        throw fileprovider::FileProviderException(
                            FileProviderError::filenameCollision());
                    }
                    client->upload(*contents, ref.driveName, folder, lastComponent(effective), true,
                                   chunkSize, std::nullopt, forwardTransferProgress(progress),
                                   stop);
                }
            }
            // Reached after a plain rename, after an upload over the file, and when there was
            // nothing to do on the device. The upload changes the content version, so the node
            // read before it would be out of date.
            if (!done) {
                result = itemOnDevice(*client, now, stop);
            }
        } catch (...) {
            error = mapToFileProviderError(std::current_exception());
        }
        completion(std::move(result), 0, false, std::move(error));
        finishProgress(*progress);
    });
}

}  // namespace tarnwick::extension
