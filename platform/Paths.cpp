// The XDG base folders and the private temporary folder.
#include "platform/Paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "platform/Files.h"
#include "platform/Identity.h"

namespace tarnwick::platform {

namespace {

std::filesystem::path absoluteEnv(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value != '/') {
        return {};
    }
    return value;
}

std::filesystem::path homeFolder() {
    if (auto h = absoluteEnv("HOME"); !h.empty()) {
        return h;
    }
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    struct passwd pw {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(::geteuid(), &pw, buffer.data(), buffer.size(), &found) == 0 &&
        found != nullptr && found->pw_dir != nullptr && found->pw_dir[0] == '/') {
        return found->pw_dir;
    }
    throw std::runtime_error("no home folder: HOME is not set and the user has no entry");
}

std::filesystem::path xdg(const char* name, const char* fallback) {
    if (auto p = absoluteEnv(name); !p.empty()) {
        return p;
    }
    return homeFolder() / fallback;
}

// mkdir 0700 that accepts an existing entry; whether that entry is fit is checked afterwards.
void makeFolder(const std::filesystem::path& p) {
    if (::mkdir(p.c_str(), 0700) != 0 && errno != EEXIST) {
        throw std::system_error(errno, std::generic_category(), "create folder " + p.string());
    }
}

}  // namespace

std::filesystem::path homeDir() {
    return homeFolder();
}

void requirePrivateFolder(const std::filesystem::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) {
        throw std::system_error(errno, std::generic_category(), "inspect folder " + p.string());
    }
    const std::string where = "private folder " + p.string();
    if (S_ISLNK(st.st_mode)) {
        throw UnsafeFolderError(where + " is a symbolic link");
    }
    if (!S_ISDIR(st.st_mode)) {
        throw UnsafeFolderError(where + " is not a folder");
    }
    if (st.st_uid != ::geteuid()) {
        throw UnsafeFolderError(where + " belongs to another user");
    }
    if ((st.st_mode & 077) != 0) {
        throw UnsafeFolderError(where + " can be reached by other users (mode must be 0700)");
    }
}

std::filesystem::path configHome() {
    return xdg("XDG_CONFIG_HOME", ".config");
}
std::filesystem::path dataHome() {
    return xdg("XDG_DATA_HOME", ".local/share");
}
std::filesystem::path stateHome() {
    return xdg("XDG_STATE_HOME", ".local/state");
}
std::filesystem::path cacheHome() {
    return xdg("XDG_CACHE_HOME", ".cache");
}

std::filesystem::path appGroupContainer() {
    return dataHome() / identity::appGroup;
}

std::filesystem::path logsDir() {
    return stateHome();
}

std::filesystem::path privateTempDir() {
    const std::filesystem::path folder = cacheHome() / "Tarnwick" / "tmp";
    createFolders(folder.parent_path());
    makeFolder(folder);
    requirePrivateFolder(folder);
    return folder;
}

}  // namespace tarnwick::platform
