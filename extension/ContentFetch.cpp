// Content fetch: the file's bytes into a new file of the domain's private temporary folder,
// handed to the host with an item of what the device had when the fetch began.
#include <system_error>

#include "extension/DriveItem.h"
#include "extension/ErrorMapping.h"
#include "extension/FileProviderExtension.h"
#include "platform/Files.h"

namespace tarnwick::extension {

using fileprovider::FileProviderError;

fileprovider::ProgressPtr FileProviderExtension::fetchContents(
    const fileprovider::ItemIdentifier& identifier,
    const std::optional<fileprovider::ItemVersion>& /*version*/, FetchHandler completion) {
    auto progress = fileprovider::Progress::withTotalUnitCount(100);
    auto backend = this->backend();
    auto ref = backend ? resolveItemRef(ids_, identifier) : std::nullopt;
    if (!backend || !ref || ref->path == "/") {
        completion(std::nullopt, nullptr, FileProviderError::noSuchItem());
        finishProgress(*progress);
        return progress;
    }
    return startTask(progress, [this, client = backend->client, ref = *ref, completion,
                                progress](std::stop_token stop) {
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
            client->download(ref.driveID, ref.path, file, forwardTransferProgress(progress), stop);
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
