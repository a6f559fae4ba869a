// The map between the file provider's stable item identifiers and device locations, kept in
// "item-ids.json" in the folder the application and brastel share. brastel is the only writer;
// the application reads it through latestIdentifier().
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "kit/FPItemLocation.h"
#include "kit/JsonStrict.h"

namespace tarnwick::kit {

// Every operation is synchronous, thread-safe and reports no error. A missing file means "start
// empty"; a file that does not decode is moved aside (".corrupt-" and a UTC time) before the
// first write replaces it; a file that cannot be read for another reason is never overwritten:
// the store then works from memory and tries the read again at its next operation.
class FPItemIDStore {
public:
    struct ListedChild {
        std::string path;
        bool isDir = false;
    };
    struct KnownChild {
        std::string identifier;
        FPItemLocation location;
        friend bool operator==(const KnownChild&, const KnownChild&) = default;
    };

    // On defaultFileURL().
    FPItemIDStore();
    // On that file, or in memory only when none is given.
    explicit FPItemIDStore(std::optional<std::filesystem::path> fileURL);
    FPItemIDStore(const FPItemIDStore&) = delete;
    FPItemIDStore& operator=(const FPItemIDStore&) = delete;

    static FPItemIDStore& shared();

    // <app group container>/Library/Application Support/Brastel/item-ids.json; the folder is
    // created when missing (a failure to create it is left to the writes to meet).
    static std::filesystem::path defaultFileURL();

    // The identifier of the location, minted when new. Rewrites the file on every call.
    std::string identifier(const std::string& driveID, const std::string& driveName,
                           const std::string& path);
    // One identifier per child, in order, recording each child's isDir; one write for all.
    std::vector<std::string> identifiers(const std::string& driveID, const std::string& driveName,
                                         const std::vector<ListedChild>& children);
    // Every folder known to be one (isDir true or the drive top) and every record's parent, each
    // once, unsorted.
    std::vector<FPItemLocation> knownDirectories();
    // The records of the drive directly below `parent` (never the drive top itself).
    std::vector<KnownChild> children(const std::string& driveID, const std::string& parent);
    std::optional<FPItemLocation> resolve(const std::string& identifier);
    // Moves the record at `from` and everything below it to `to`, identifiers kept.
    void recordMove(const std::string& driveID, const std::string& from, const std::string& to);
    // Forgets the record at `path` and everything below it.
    void recordDelete(const std::string& driveID, const std::string& path);
    // Re-reads the file and looks the location up; never mints, never writes.
    std::optional<std::string> latestIdentifier(const std::string& driveID,
                                                const std::string& path);

private:
    struct Record {
        std::string driveID;
        std::string driveName;
        std::string path;
        std::optional<bool> isDir;

        static Record fromJson(const json::Json& value);
    };
    enum class State { notLoaded, loaded, unreadable };

    static std::string keyOf(const std::string& driveID, const std::string& path);
    void loadIfNeeded();
    // Replaces (or, after an unreadable spell, merges into) the maps from the file's records.
    void adopt(std::unordered_map<std::string, Record> fromFile);
    std::string identifierLocked(const std::string& driveID, const std::string& driveName,
                                 const std::string& path, std::optional<bool> isDir);
    void save();
    bool moveCorruptFileAside();

    std::mutex lock_;
    State state_ = State::notLoaded;
    bool corruptOnDisk_ = false;  // the file did not decode; move it aside before writing
    std::unordered_map<std::string, Record> byID_;
    std::unordered_map<std::string, std::string> byKey_;
    std::optional<std::filesystem::path> fileURL_;
};

}  // namespace tarnwick::kit
