// Helpers every test shares: the peers' settings from the environment, and scratch folders.
#pragma once

#include <filesystem>
#include <string>

namespace tarnwick::test {

// The value of an environment variable that scripts/test sets for a peer. Throws when it is
// missing, so that a test whose peer did not start fails instead of skipping.
std::string requireEnv(const char* name);

// A fresh folder under the test run's scratch area, removed with everything in it on destruction.
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "t");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// The build folder (for locating built tools such as drive-emulator).
std::filesystem::path buildDir();

}  // namespace tarnwick::test
