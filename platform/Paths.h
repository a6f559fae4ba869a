// Where Tarnwick keeps its files: the XDG base folders and the places built on them.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>

namespace tarnwick::platform {

// The user's home folder: $HOME when it holds an absolute path, else the password database's.
std::filesystem::path homeDir();

// Each XDG folder is its environment variable when that holds an absolute path, else the XDG
// default below $HOME (from the password database when HOME is unset). None is created here.
std::filesystem::path configHome();  // $XDG_CONFIG_HOME or ~/.config
std::filesystem::path dataHome();    // $XDG_DATA_HOME or ~/.local/share
std::filesystem::path stateHome();   // $XDG_STATE_HOME or ~/.local/state
std::filesystem::path cacheHome();   // $XDG_CACHE_HOME or ~/.cache

// The folder the application and brastel share: $XDG_DATA_HOME/<identity::appGroup>.
// Not created here; callers create what they need inside it.
std::filesystem::path appGroupContainer();

// The user's log folder ($XDG_STATE_HOME); the jobs' logs live below it.
std::filesystem::path logsDir();

// A folder for temporary files that only this user can reach: $XDG_CACHE_HOME/Tarnwick/tmp, on
// disk (the runtime folder is a small RAM-backed tmpfs, too small for staged copies). Created
// 0700 when missing; an existing one must be a real folder (not a symbolic link), owned by this
// user, with no group or other permission bits. Throws UnsafeFolderError when it is not,
// std::system_error when it cannot be created. Never falls back to the shared /tmp.
std::filesystem::path privateTempDir();

class UnsafeFolderError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The check privateTempDir() makes, for other folders that must be private (staging folders):
// throws UnsafeFolderError unless the path is a real folder of this user with mode 0700 or
// narrower, std::system_error when it cannot be inspected.
void requirePrivateFolder(const std::filesystem::path& folder);

}  // namespace tarnwick::platform
