// Local sources by their device names: one name, one source.
#include "app/sync/engine/LocalSources.h"

#include <sys/stat.h>

#include <filesystem>

#include "app/sync/engine/PushCounts.h"
#include "platform/Text.h"

namespace tarnwick::app {

bool sameSource(const std::string& a, const std::string& b) {
    struct stat sa {};
    struct stat sb {};
    // Both paths must resolve for the inode test. stat follows symbolic links, so a link and its
    // target count as one source; if either call fails, only the text is compared.
    if (::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0) {
        return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
    }
    auto normal = [](const std::string& p) {
        // lexically_normal keeps a trailing slash as an empty file name, so "/a/b/" needs
        // parent_path to equal "/a/b".
        auto n = std::filesystem::path(p).lexically_normal();
        return n.has_filename() ? n : n.parent_path();
    };
    return normal(a) == normal(b);
}

std::string deviceNameOf(const std::string& sourcePath) {
    return platform::nfc(lastPathComponent(sourcePath));
}

std::optional<std::size_t> sourceTakingDeviceName(const std::vector<std::string>& sourcePaths,
                                                  const std::string& candidate) {
    const std::string name = deviceNameOf(candidate);
    for (std::size_t i = 0; i < sourcePaths.size(); ++i) {
        // Names are compared first, so the file system is asked only about sources whose device
        // names collide.
        if (deviceNameOf(sourcePaths[i]) == name && !sameSource(sourcePaths[i], candidate)) {
            return i;
        }
    }
    return std::nullopt;
}

std::optional<SharedDeviceName> firstSharedDeviceName(const std::vector<std::string>& sourcePaths) {
    // Each source is checked against those before it, so the pair with the smallest later index
    // wins: for a/x, b/y, c/y, d/x the result is 1 and 2, not 0 and 3.
    for (std::size_t j = 1; j < sourcePaths.size(); ++j) {
        const std::vector<std::string> earlier(
            sourcePaths.begin(), sourcePaths.begin() + static_cast<std::ptrdiff_t>(j));
        if (const auto i = sourceTakingDeviceName(earlier, sourcePaths[j])) {
            return SharedDeviceName{*i, j, deviceNameOf(sourcePaths[j])};
        }
    }
    return std::nullopt;
}

}  // namespace tarnwick::app
