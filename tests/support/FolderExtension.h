// A file-provider extension over a local folder, for tests of the host: the folder's entries are
// the root container's children (the device's drives), every item's identifier is "item:" and
// its path below the folder. Fetches of a file whose name starts with "hang" never finish until
// cancelled. Creating and changing write into the folder; while a file "<folder>.hold-writes"
// exists, sends of a file's contents are held until cancelled, each announced by a line with its
// name in "<folder>.held". Deleting moves the item into "<folder>.recycle", the Recycle Bin.
#pragma once

#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/fileprovider/ReplicatedExtension.h"

namespace tarnwick::test {

class FolderExtension : public fileprovider::ReplicatedExtension {
public:
    // Fetched files are written into `temporaryFolder` (the domain's private one).
    FolderExtension(std::filesystem::path folder, std::filesystem::path temporaryFolder);
    ~FolderExtension() override;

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

    // The item of a path below the folder; null when nothing is there.
    fileprovider::ItemPtr itemAt(const std::filesystem::path& relative) const;
    // The path an identifier names; none for one of another form.
    std::optional<std::filesystem::path> pathOf(const fileprovider::ItemIdentifier& id) const;

    static std::filesystem::path holdFile(const std::filesystem::path& folder);
    static std::filesystem::path heldFile(const std::filesystem::path& folder);
    static std::filesystem::path recycleBin(const std::filesystem::path& folder);

private:
    // Holds the send of contents while the hold file exists: true when held (the completion
    // then runs at cancellation).
    bool held(const fileprovider::ProgressPtr& progress, const std::string& name,
              const ChangeHandler& completion);

    std::filesystem::path folder_;
    std::filesystem::path temporaryFolder_;
    std::mutex mutex_;
    std::vector<fileprovider::ProgressPtr> hanging_;
    std::vector<std::jthread> workers_;
};

}  // namespace tarnwick::test
