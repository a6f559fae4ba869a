// The per-domain private temporary folder.
#include "platform/fileprovider/FileProviderManager.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "platform/Files.h"
#include "platform/PathComponent.h"
#include "platform/Paths.h"
#include "platform/fileprovider/FileProviderError.h"

namespace tarnwick::fileprovider {

// Maps a domain identifier to its own folder, creating missing levels and checking them on each
// call, so repeated calls give the same path.
std::filesystem::path domainTemporaryDirectory(const Domain& domain) {
    const auto& id = domain.identifier;
    if (!platform::isSingleComponent(id)) {
        throw FileProviderException(FileProviderError::noSuchItem());
    }
    const auto parent = platform::privateTempDir() / "fileprovider";
    const auto folder = parent / id;
    // The parent comes first because mkdir makes one level only. An existing entry is no error
    // here: the check below judges new and old folders alike.
    for (const auto& dir : {parent, folder}) {
        if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
            throw std::system_error(errno, std::generic_category(), "mkdir " + dir.string());
        }
        platform::requirePrivateFolder(dir);
    }
    return folder;
}

}  // namespace tarnwick::fileprovider
