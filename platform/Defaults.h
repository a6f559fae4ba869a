// The user's settings: typed values under text keys in one JSON file, written through on every
// change and shared safely with other processes (and other Defaults objects) on the same file.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <system_error>

namespace tarnwick::platform {

// Each getter gives std::nullopt when the key is absent or holds a value of another type. Each
// setter re-reads the file under a lock on "<file>.lock", applies the change and replaces the
// file atomically, so a write never drops another writer's keys. Setters throw
// std::system_error when the file cannot be read or written and std::invalid_argument for a
// value the file cannot hold (text that is not UTF-8, a double that is not finite); nothing is
// changed then. A file that is not a JSON object reads as empty and is moved aside to
// "<file>.corrupt-<UTC time>" before the next write replaces it. Thread-safe.
class Defaults {
public:
    explicit Defaults(std::filesystem::path file);
    Defaults(const Defaults&) = delete;
    Defaults& operator=(const Defaults&) = delete;

    // The process's defaults: $XDG_CONFIG_HOME/Tarnwick/defaults.json.
    static Defaults& standard();

    const std::filesystem::path& path() const { return file_; }

    std::optional<bool> getBool(const std::string& key) const;
    std::optional<std::int64_t> getInteger(const std::string& key) const;
    std::optional<double> getDouble(const std::string& key) const;
    std::optional<std::string> getString(const std::string& key) const;
    // Bytes (kept as base64 text in the file).
    std::optional<std::string> getData(const std::string& key) const;
    bool contains(const std::string& key) const;

    void setBool(const std::string& key, bool value);
    void setInteger(const std::string& key, std::int64_t value);
    void setDouble(const std::string& key, double value);
    void setString(const std::string& key, const std::string& value);
    void setData(const std::string& key, const std::string& bytes);
    // Removes the key; nothing is written when it was absent.
    void remove(const std::string& key);

private:
    struct Identity {
        bool exists = false;
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = 0;
        struct timespec modified {};
        struct timespec changed {};
        bool operator==(const Identity& other) const;
    };
    enum class FileState { absent, good, corrupt, unreadable };
    static Identity identityOf(const struct stat& st);

    // The value under the key after the file was re-read when it changed, or nullptr.
    const nlohmann::json* lookup(const std::string& key) const;
    void refreshIfChanged() const;
    // Reads the file into values_; returns what was found. Throws nothing.
    FileState load() const;
    // Re-reads under the file lock, lets `change` edit a copy (returning false for "nothing to
    // write") and writes the copy through.
    void update(const std::function<bool(nlohmann::json&)>& change);
    void put(const std::string& key, nlohmann::json value);
    void moveAside() const;

    const std::filesystem::path file_;
    mutable std::mutex mutex_;
    mutable nlohmann::json values_ = nlohmann::json::object();
    mutable std::optional<Identity> identity_;
    mutable FileState state_ = FileState::absent;
    mutable std::error_code readError_;
};

}  // namespace tarnwick::platform
