// Item creation: a folder made, or a file's content uploaded, in a device folder, then the new
// item looked up. A file replaces only a file of its name, never a folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include "extension/DriveItem.h"
#include "extension/ErrorMapping.h"
#include "extension/FileProviderExtension.h"
#include "kit/DrivePath.h"
#include "platform/Files.h"
#include "platform/UniqueFd.h"

namespace tarnwick::extension {

using fileprovider::FileProviderError;

namespace {

// A folder of its own below `parent` (0700) holding one empty file under a fixed name; the real
// name goes only to the upload. Removed with what is in it when the holder goes.
class EmptyFileStage {
public:
    // A random folder name keeps stages of simultaneous creations apart, and mkdir fails if the
    // name is taken, so a folder that already exists is not adopted. The descriptor is closed when
    // the constructor ends; the upload opens the file by its path.
    explicit EmptyFileStage(const std::filesystem::path& parent)
        : folder_(parent / platform::randomUUIDString()) {
        if (::mkdir(folder_.c_str(), 0700) != 0) {
            throw std::system_error(errno, std::generic_category(), "mkdir");
        }
        platform::UniqueFd fd(
            ::open(file().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd) {
            // errno is saved before the cleanup, which may overwrite it. The cleanup is called by
            // hand because a constructor that throws does not get its destructor run, and the
            // folder would stay behind.
            const int error = errno;
            remove();
            throw std::system_error(error, std::generic_category(), "create");
        }
    }
    ~EmptyFileStage() { remove(); }
    EmptyFileStage(const EmptyFileStage&) = delete;
    EmptyFileStage& operator=(const EmptyFileStage&) = delete;

    std::filesystem::path file() const { return folder_ / "contents"; }

private:
    // The error_code overload keeps remove_all from reporting a file system error by exception,
    // which matters in the destructor and before the rethrow above. A failed removal is ignored.
    void remove() {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
    std::filesystem::path folder_;
};

}  // namespace

// The parent has to resolve to a folder on a drive. The root container does not resolve, so
// creating an item directly beside the drives is answered with noSuchItem, before a task is
// started.
fileprovider::ProgressPtr FileProviderExtension::createItem(
    const fileprovider::Item& itemTemplate, std::uint32_t /*fields*/,
    const std::optional<std::filesystem::path>& contents, std::uint32_t options,
    ChangeHandler completion) {
    auto progress = fileprovider::Progress::withTotalUnitCount(100);
    auto backend = this->backend();
    auto parent =
        backend ? resolveItemRef(ids_, itemTemplate.parentItemIdentifier()) : std::nullopt;
    if (!backend || !parent) {
        completion(nullptr, 0, false, FileProviderError::noSuchItem());
        finishProgress(*progress);
        return progress;
    }
    const std::string name = itemTemplate.filename();
    const bool isFolder = itemTemplate.contentType() == fileprovider::folderContentType;
    // The new item takes over the parent's drive: name "a.txt" in "/docs" gives "/docs/a.txt".
    // This one reference serves the check for an existing item, the folder creation and the final
    // lookup.
    const ItemRef ref{parent->driveID, parent->driveName, kit::DrivePath::join(parent->path, name)};
    if (contents) {
        std::error_code error;
        const auto size = std::filesystem::file_size(*contents, error);
        if (!error && size > 0) {
            // A provisional total until the upload reports its own: 500 bytes give 1000 units. An
            // empty file, or one whose size cannot be read, keeps the 100.
            progress->setTotalUnitCount(2 * static_cast<std::int64_t>(size));
        }
    }
    const bool mayAlreadyExist = options & fileprovider::CreateItemOption::mayAlreadyExist;
    return startTask(progress, [this, client = backend->client, parent = *parent, ref, name,
                                isFolder, contents, mayAlreadyExist, completion,
                                progress](std::stop_token stop) {
        fileprovider::ItemPtr item;
        std::optional<FileProviderError> error;
        try {
            std::optional<kit::DriveNode> existing;
            // The lookup is skipped only for a folder that is not expected to exist; there mkdir
            // itself decides. A file needs it in either case, to find a folder of the same name.
            if (mayAlreadyExist || !isFolder) {
                existing = client->stat(ref.driveID, ref.path, stop);
            }
            // When the host says the item may already exist, the one found is answered as it is,
            // and no content is uploaded.
            if (mayAlreadyExist && existing) {
                item = std::make_shared<DriveItem>(ids_, ref, std::move(existing));
            } else if (!isFolder && existing && existing->isDir) {
                // Sets the error without throwing; item stays null and control goes straight to
                // the completion below.
                error = FileProviderError::filenameCollision();
            } else {
                if (isFolder) {
                    client->mkdir(parent.driveName, ref.path, stop);
                    ids_.identifiers(ref.driveID, ref.driveName, {{ref.path, true}});
                } else if (contents) {
                    client->upload(*contents, parent.driveName, parent.path, name, true, chunkSize,
                                   std::nullopt, forwardTransferProgress(progress), stop);
                } else {
                    // The stage lives to the end of this block, so its folder is removed after the
                    // upload returns or throws, and before the item is looked up. With no bytes to
                    // report, the upload gets no progress callback.
                    EmptyFileStage stage(temporaryDirectory());
                    client->upload(stage.file(), parent.driveName, parent.path, name, true,
                                   emptyFileChunkSize, std::nullopt, nullptr, stop);
                }
                // Asks the device again, so the answer describes what it now holds and not the
                // host's template. If this lookup fails, the request is answered with an error
                // although the item was created.
                item = itemOnDevice(*client, ref, stop);
            }
        } catch (...) {
            error = mapToFileProviderError(std::current_exception());
        }
        completion(std::move(item), 0, false, std::move(error));
        finishProgress(*progress);
    });
}

}  // namespace tarnwick::extension
