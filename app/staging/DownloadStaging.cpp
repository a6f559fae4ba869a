// The staging root in the user's private temporary folder, its per-copy folders and their removal.
#include "app/staging/DownloadStaging.h"

#include <sys/stat.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <system_error>

#include "platform/Files.h"
#include "platform/Paths.h"

namespace tarnwick::app {
namespace {

std::mutex rootMutex;
std::optional<std::filesystem::path> computedRoot;

std::filesystem::path standardized(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::path absolute = std::filesystem::absolute(path, ec);
    if (ec) {
        absolute = path;
    }
    return absolute.lexically_normal();
}

// The root without a trailing separator, or none when it cannot be told.
std::optional<std::filesystem::path> knownRoot() {
    try {
        std::filesystem::path root = standardized(downloadTempRoot());
        if (!root.has_filename()) {
            root = root.parent_path();
        }
        return root;
    } catch (...) {
        return std::nullopt;
    }
}

bool isStrictlyBelow(const std::filesystem::path& path, const std::filesystem::path& root) {
    const std::string prefix = root.string() + "/";
    const std::string text = standardized(path).string();
    return text.size() > prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

std::filesystem::path downloadTempRoot() {
    const std::lock_guard lock(rootMutex);
    if (!computedRoot) {
        computedRoot = platform::privateTempDir() / "TarnwickSMB";
    }
    return *computedRoot;
}

std::filesystem::path makeDownloadTempFolder() {
    const std::filesystem::path root = downloadTempRoot();
    if (::mkdir(root.c_str(), 0700) != 0 && errno != EEXIST) {
        throw std::filesystem::filesystem_error("cannot create the staging folder", root,
                                                std::error_code(errno, std::generic_category()));
    }
    // A root that someone else made, or a link put in its place, would let another user read or
    // redirect the copies.
    platform::requirePrivateFolder(root);
    const std::filesystem::path folder = root / platform::randomUUIDString();
    if (::mkdir(folder.c_str(), 0700) != 0) {
        throw std::filesystem::filesystem_error("cannot create a staging folder", folder,
                                                std::error_code(errno, std::generic_category()));
    }
    return folder;
}

std::filesystem::path stageTempCopy(const std::string& name,
                                    const std::function<void(const std::filesystem::path&)>& fill) {
    const std::filesystem::path folder = makeDownloadTempFolder();
    const std::filesystem::path copy = folder / name;
    try {
        fill(copy);
    } catch (...) {
        // The folder is this call's own, fresh; remove_all removes a link itself, never what it
        // points to.
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
        throw;
    }
    return copy;
}

bool isInsideDownloadTempRoot(const std::filesystem::path& path) {
    const auto root = knownRoot();
    return root && isStrictlyBelow(path, *root);
}

void removeTempCopy(const std::filesystem::path& path) {
    const auto root = knownRoot();
    if (!root || !isStrictlyBelow(path, *root)) {
        return;
    }
    const std::filesystem::path copyFolder = standardized(path).parent_path();
    if (copyFolder.parent_path() != *root) {
        return;
    }
    // remove_all removes a link itself, never what it points to.
    std::error_code ec;
    std::filesystem::remove_all(copyFolder, ec);
}

void removeDownloadTempRoot() {
    const auto root = knownRoot();
    if (!root) {
        return;
    }
    std::error_code ec;
    std::filesystem::remove_all(*root, ec);
}

}  // namespace tarnwick::app
