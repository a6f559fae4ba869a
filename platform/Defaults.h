// The user's settings: typed values under text keys in one JSON file, shared safely with other
// processes (and other Defaults objects) on the same file. Every write to the file runs on the
// object's one writer thread, in the order of the calls.
#pragma once

#include <sys/stat.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace tarnwick::platform {

// Each getter gives std::nullopt when the key is absent or holds a value of another type; a
// change still queued reads as written. The writer re-reads the file under a lock on
// "<file>.lock", applies the changes queued so far and replaces the file atomically (synced), so a
// write never drops another writer's keys and a later change never loses to an earlier one.
//
// Two kinds of setter. setX waits for its change to be on disk and throws std::system_error when
// the file cannot be read or written (nothing is changed then). setXLater returns at once, for a
// caller that must not wait on the disk (the GUI thread): a failed write is logged and its changes
// are dropped. Both throw std::invalid_argument at once for a value the file cannot hold (text
// that is not UTF-8, a double that is not finite). The destructor writes what is still queued.
// A file that is not a JSON object reads as empty and is moved aside to
// "<file>.corrupt-<UTC time>" before the next write replaces it. Thread-safe.
class Defaults {
public:
    explicit Defaults(std::filesystem::path file);
    ~Defaults();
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

    void setBoolLater(const std::string& key, bool value);
    void setIntegerLater(const std::string& key, std::int64_t value);
    void setStringLater(const std::string& key, const std::string& value);
    void removeLater(const std::string& key);
    // Returns once every change queued before the call has been written (or has failed).
    void flush();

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

    // One queued change: a value, or none to remove the key. `done` is kept by a setter that
    // waits for the write.
    struct Change {
        std::string key;
        std::optional<nlohmann::json> value;
        std::shared_ptr<std::promise<void>> done;
    };

    // The value under the key: a queued change first, else the file's, re-read when it changed;
    // nullptr when absent.
    const nlohmann::json* lookup(const std::string& key) const;
    void refreshIfChanged() const;
    // Reads the file into values_; returns what was found. Throws nothing.
    FileState load() const;
    // Queues the change for the writer (after checking that the file can hold it).
    void enqueue(Change change);
    // Queues the change and returns once it is written; rethrows its failure.
    void writeNow(const std::string& key, std::optional<nlohmann::json> value);
    void run();
    // Writes the changes into the file under its lock. Throws std::system_error.
    void write(const std::vector<Change>& changes);
    void moveAside() const;

    const std::filesystem::path file_;
    mutable std::mutex mutex_;
    mutable nlohmann::json values_ = nlohmann::json::object();
    mutable std::optional<Identity> identity_;
    mutable FileState state_ = FileState::absent;
    mutable std::error_code readError_;

    std::condition_variable wake_;
    std::condition_variable written_;
    std::deque<Change> queue_;  // in call order; a change leaves it once it is written
    std::uint64_t queued_ = 0;  // changes ever queued
    std::uint64_t done_ = 0;    // changes ever written or failed
    bool stopping_ = false;
    std::thread writer_;
};

}  // namespace tarnwick::platform
