// Content fetch: the file's bytes into a new file of the domain's private temporary folder, told
// to the host block by block as they arrive, then handed over with an item of what the device
// had when the fetch began.
#include <system_error>

#include "extension/DriveItem.h"
#include "extension/ErrorMapping.h"
#include "extension/FileProviderExtension.h"
#include "platform/Files.h"

namespace tarnwick::extension {

using fileprovider::FileProviderError;

fileprovider::ProgressPtr FileProviderExtension::fetchContents(
    const fileprovider::ItemIdentifier& identifier,
    const std::optional<fileprovider::ItemVersion>& /*version*/, FetchHandler completion,
    FetchProgressHandler written) {
    auto progress = fileprovider::Progress::withTotalUnitCount(100);
    auto backend = this->backend();
    auto ref = backend ? resolveItemRef(ids_, identifier) : std::nullopt;
    if (!backend || !ref || ref->path == "/") {
        completion(std::nullopt, nullptr, FileProviderError::noSuchItem());
        finishProgress(*progress);
        return progress;
    }
    return startTask(progress, [this, client = backend->client, ref = *ref, completion, progress,
                                written](std::stop_token stop) {
        auto fail = [&](FileProviderError error) {
            completion(std::nullopt, nullptr, std::move(error));
            finishProgress(*progress);
        };
        std::optional<kit::DriveNode> node;
        std::filesystem::path file;
        try {
            node = client->stat(ref.driveID, ref.path, stop);
            if (!node) {
                return fail(FileProviderError::noSuchItem());
            }
            file = temporaryDirectory() / platform::randomUUIDString();
            // The download reports each block once it is in the file, so the host may read it.
            client->download(
                ref.driveID, ref.path, file,
                [forward = forwardTransferProgress(progress), &written, &file](std::int64_t done,
                                                                               std::int64_t total) {
                    forward(done, total);
                    if (written) {
                        written(file, done);
                    }
                },
                stop);
        } catch (...) {
            const auto error = mapToFileProviderError(std::current_exception());
            if (!file.empty()) {
                std::error_code ignored;
                std::filesystem::remove(file, ignored);
            }
            return fail(error);
        }
        completion(file, std::make_shared<DriveItem>(ids_, ref, std::move(node)), std::nullopt);
        finishProgress(*progress);
    });
}

}  // namespace tarnwick::extension
