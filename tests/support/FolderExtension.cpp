// The folder extension: items from stat(2), listings from the folder, fetches by copying.
#include "tests/support/FolderExtension.h"

#include <sys/stat.h>

#include <atomic>
#include <fstream>

#include "platform/Files.h"
#include "platform/PathComponent.h"

namespace tarnwick::test {
namespace {

namespace fp = fileprovider;
constexpr std::string_view prefix = "item:";

class FolderItem : public fp::Item {
public:
    fp::ItemIdentifier id, parent;
    std::string name;
    bool folder = false;
    std::int64_t size = 0, mtimeMs = 0;
    std::string version;

    fp::ItemIdentifier itemIdentifier() const override { return id; }
    fp::ItemIdentifier parentItemIdentifier() const override { return parent; }
    std::string filename() const override { return name; }
    std::optional<std::string> contentType() const override {
        return std::string(folder ? fp::folderContentType : fp::dataContentType);
    }
    std::uint32_t capabilities() const override {
        return fp::Capability::allowsReading | fp::Capability::allowsWriting |
               fp::Capability::allowsRenaming | fp::Capability::allowsReparenting |
               fp::Capability::allowsDeleting;
    }
    std::optional<std::int64_t> documentSize() const override {
        return folder ? std::nullopt : std::optional(size);
    }
    std::optional<std::int64_t> contentModificationDate() const override { return mtimeMs; }
    fp::ItemVersion itemVersion() const override { return {version, version}; }
};

class FolderEnumerator : public fp::Enumerator {
public:
    FolderEnumerator(const FolderExtension& extension, std::optional<std::filesystem::path> dir,
                     std::filesystem::path root)
        : extension_(extension), dir_(std::move(dir)), root_(std::move(root)) {}
    void invalidate() override {}
    void enumerateItems(std::shared_ptr<fp::EnumerationObserver> observer, fp::Page) override {
        std::vector<fp::ItemPtr> items;
        if (dir_) {
            for (const auto& entry : std::filesystem::directory_iterator(root_ / *dir_)) {
                if (auto item = extension_.itemAt(*dir_ / entry.path().filename())) {
                    items.push_back(std::move(item));
                }
            }
        }
        observer->didEnumerateItems(std::move(items));
        observer->finishEnumeratingUpToPage(std::nullopt);
    }
    void enumerateChanges(std::shared_ptr<fp::ChangeObserver> observer, fp::SyncAnchor) override {
        observer->finishEnumeratingWithError(fp::FileProviderError::syncAnchorExpired());
    }
    void currentSyncAnchor(std::function<void(std::optional<fp::SyncAnchor>)> handler) override {
        handler(std::nullopt);
    }

private:
    const FolderExtension& extension_;
    std::optional<std::filesystem::path> dir_;  // none: the working set, empty here
    std::filesystem::path root_;
};

}  // namespace

FolderExtension::FolderExtension(std::filesystem::path folder,
                                 std::filesystem::path temporaryFolder)
    : folder_(std::move(folder)), temporaryFolder_(std::move(temporaryFolder)) {}

FolderExtension::~FolderExtension() {
    invalidate();
    workers_.clear();
}

void FolderExtension::invalidate() {
    std::vector<fp::ProgressPtr> hanging;
    {
        std::lock_guard lock(mutex_);
        hanging.swap(hanging_);
    }
    for (const auto& p : hanging) {
        p->cancel();
    }
}

std::optional<std::filesystem::path> FolderExtension::pathOf(const fp::ItemIdentifier& id) const {
    if (id == fp::rootContainerItemIdentifier) {
        return std::filesystem::path();
    }
    if (!id.starts_with(prefix)) {
        return std::nullopt;
    }
    return std::filesystem::path(id.substr(prefix.size()));
}

fp::ItemPtr FolderExtension::itemAt(const std::filesystem::path& relative) const {
    struct stat st {};
    if (::lstat((folder_ / relative).c_str(), &st) != 0) {
        return nullptr;
    }
    auto item = std::make_shared<FolderItem>();
    item->id = std::string(prefix) + relative.string();
    item->parent = relative.has_parent_path() && !relative.parent_path().empty()
                       ? std::string(prefix) + relative.parent_path().string()
                       : std::string(fp::rootContainerItemIdentifier);
    item->name = relative.filename().string();
    item->folder = S_ISDIR(st.st_mode);
    item->size = st.st_size;
    item->mtimeMs = st.st_mtim.tv_sec * 1000 + st.st_mtim.tv_nsec / 1'000'000;
    item->version = std::to_string(st.st_size) + "|" + std::to_string(st.st_mtim.tv_sec) + "." +
                    std::to_string(st.st_mtim.tv_nsec);
    return item;
}

fp::ProgressPtr FolderExtension::item(const fp::ItemIdentifier& identifier,
                                      ItemHandler completion) {
    const auto path = pathOf(identifier);
    auto item = path ? itemAt(*path) : nullptr;
    if (!item) {
        completion(nullptr, fp::FileProviderError::noSuchItem());
    } else {
        completion(item, std::nullopt);
    }
    return fp::Progress::withTotalUnitCount(1);
}

fp::ProgressPtr FolderExtension::fetchContents(const fp::ItemIdentifier& identifier,
                                               const std::optional<fp::ItemVersion>&,
                                               FetchHandler completion, FetchProgressHandler) {
    auto progress = fp::Progress::withTotalUnitCount(1);
    const auto path = pathOf(identifier);
    auto item = path ? itemAt(*path) : nullptr;
    if (!item) {
        completion(std::nullopt, nullptr, fp::FileProviderError::noSuchItem());
        return progress;
    }
    auto once = std::make_shared<std::atomic<bool>>(false);
    auto finish = [completion, once](std::optional<std::filesystem::path> contents,
                                     fp::ItemPtr item, std::optional<fp::FileProviderError> error) {
        if (!once->exchange(true)) {
            completion(std::move(contents), std::move(item), std::move(error));
        }
    };
    progress->setCancellationHandler(
        [finish] { finish(std::nullopt, nullptr, fp::FileProviderError::userCancelled()); });
    if (item->filename().starts_with("hang")) {
        std::lock_guard lock(mutex_);
        hanging_.push_back(progress);
        return progress;
    }
    std::lock_guard lock(mutex_);
    workers_.emplace_back([this, source = folder_ / *path, item, finish] {
        const auto target = temporaryFolder_ / ("fetch-" + platform::randomUUIDString());
        std::error_code ec;
        std::filesystem::copy_file(source, target, ec);
        if (ec) {
            finish(std::nullopt, nullptr, fp::FileProviderError::serverUnreachable());
        } else {
            finish(target, item, std::nullopt);
        }
    });
    return progress;
}

std::filesystem::path FolderExtension::holdFile(const std::filesystem::path& folder) {
    return folder.string() + ".hold-writes";
}

std::filesystem::path FolderExtension::heldFile(const std::filesystem::path& folder) {
    return folder.string() + ".held";
}

std::filesystem::path FolderExtension::recycleBin(const std::filesystem::path& folder) {
    return folder.string() + ".recycle";
}

bool FolderExtension::held(const fp::ProgressPtr& progress, const std::string& name,
                           const ChangeHandler& completion) {
    if (!std::filesystem::exists(holdFile(folder_))) {
        return false;
    }
    auto once = std::make_shared<std::atomic<bool>>(false);
    progress->setCancellationHandler([completion, once] {
        if (!once->exchange(true)) {
            completion(nullptr, 0, false, fp::FileProviderError::userCancelled());
        }
    });
    std::lock_guard lock(mutex_);
    hanging_.push_back(progress);
    std::ofstream(heldFile(folder_), std::ios::app) << name << "\n";
    return true;
}

fp::ProgressPtr FolderExtension::createItem(const fp::Item& itemTemplate, std::uint32_t,
                                            const std::optional<std::filesystem::path>& contents,
                                            std::uint32_t options, ChangeHandler completion) {
    auto progress = fp::Progress::withTotalUnitCount(100);
    const auto parent = pathOf(itemTemplate.parentItemIdentifier());
    const auto name = itemTemplate.filename();
    if (!parent || parent->empty() || !platform::isSingleComponent(name)) {
        completion(nullptr, 0, false, fp::FileProviderError::noSuchItem());
        return progress;
    }
    const auto relative = *parent / name;
    if ((options & fp::CreateItemOption::mayAlreadyExist) != 0) {
        if (auto existing = itemAt(relative)) {
            completion(existing, 0, false, std::nullopt);
            return progress;
        }
    }
    const bool folder = itemTemplate.contentType() == fp::folderContentType;
    if (!folder && held(progress, name, completion)) {
        return progress;
    }
    std::error_code ec;
    if (folder) {
        if (!std::filesystem::create_directory(folder_ / relative, ec)) {
            completion(nullptr, 0, false,
                       ec ? fp::FileProviderError::noSuchItem()
                          : fp::FileProviderError::filenameCollision());
            return progress;
        }
    } else if (std::filesystem::is_directory(folder_ / relative)) {
        completion(nullptr, 0, false, fp::FileProviderError::filenameCollision());
        return progress;
    } else if (contents) {
        std::filesystem::copy_file(*contents, folder_ / relative,
                                   std::filesystem::copy_options::overwrite_existing, ec);
    } else {
        std::ofstream(folder_ / relative, std::ios::binary | std::ios::trunc);
    }
    auto item = itemAt(relative);
    completion(item, 0, false,
               ec || !item ? std::optional(fp::FileProviderError::noSuchItem()) : std::nullopt);
    return progress;
}

fp::ProgressPtr FolderExtension::modifyItem(const fp::Item& item, const fp::ItemVersion&,
                                            std::uint32_t changedFields,
                                            const std::optional<std::filesystem::path>& contents,
                                            std::uint32_t, ChangeHandler completion) {
    auto progress = fp::Progress::withTotalUnitCount(100);
    auto path = pathOf(item.itemIdentifier());
    if (!path || path->empty() || !itemAt(*path)) {
        completion(nullptr, 0, false, fp::FileProviderError::noSuchItem());
        return progress;
    }
    std::error_code ec;
    if (changedFields & (fp::ItemField::filename | fp::ItemField::parentItemIdentifier)) {
        auto folder = path->parent_path();
        if (changedFields & fp::ItemField::parentItemIdentifier) {
            if (const auto parent = pathOf(item.parentItemIdentifier());
                parent && !parent->empty()) {
                folder = *parent;
            }
        }
        const auto name =
            (changedFields & fp::ItemField::filename) ? item.filename() : path->filename().string();
        const auto target = folder / name;
        if (target != *path) {
            if (itemAt(target)) {
                completion(nullptr, 0, false, fp::FileProviderError::filenameCollision());
                return progress;
            }
            std::filesystem::rename(folder_ / *path, folder_ / target, ec);
            path = target;
        }
    }
    if ((changedFields & fp::ItemField::contents) && contents && !ec) {
        if (held(progress, path->filename().string(), completion)) {
            return progress;
        }
        std::filesystem::copy_file(*contents, folder_ / *path,
                                   std::filesystem::copy_options::overwrite_existing, ec);
    }
    auto answer = itemAt(*path);
    completion(answer, 0, false,
               ec || !answer ? std::optional(fp::FileProviderError::noSuchItem()) : std::nullopt);
    return progress;
}

fp::ProgressPtr FolderExtension::deleteItem(const fp::ItemIdentifier& identifier,
                                            const fp::ItemVersion&, std::uint32_t,
                                            DeleteHandler completion) {
    const auto path = pathOf(identifier);
    if (!path || path->empty() || !itemAt(*path)) {
        completion(fp::FileProviderError::noSuchItem());
        return fp::Progress::withTotalUnitCount(1);
    }
    const auto bin = recycleBin(folder_);
    std::filesystem::create_directories(bin);
    auto target = bin / path->filename();
    for (int n = 2; std::filesystem::exists(target); ++n) {
        target = bin / (path->filename().string() + " " + std::to_string(n));
    }
    std::error_code ec;
    std::filesystem::rename(folder_ / *path, target, ec);
    completion(ec ? std::optional(fp::FileProviderError::noSuchItem()) : std::nullopt);
    return fp::Progress::withTotalUnitCount(1);
}

std::shared_ptr<fp::Enumerator> FolderExtension::enumerator(const fp::ItemIdentifier& container) {
    if (container == fp::workingSetItemIdentifier) {
        return std::make_shared<FolderEnumerator>(*this, std::nullopt, folder_);
    }
    const auto path = pathOf(container);
    struct stat st {};
    if (!path || ::stat((folder_ / *path).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        throw fp::FileProviderException(fp::FileProviderError::noSuchItem());
    }
    return std::make_shared<FolderEnumerator>(*this, *path, folder_);
}

}  // namespace tarnwick::test
