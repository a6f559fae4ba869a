// The map between the file provider's stable item identifiers and device locations, kept in
// "item-ids.json" in the folder the application and brastel share. brastel is the only writer;
// the application reads it through latestIdentifier().
#pragma once

#include <compare>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kit/FPItemLocation.h"
#include "kit/JsonStrict.h"

namespace tarnwick::kit {

// Every operation is synchronous, thread-safe and reports no error. A missing file means "start
// empty"; a file that does not decode is moved aside (".corrupt-" and a UTC time) before the
// first write replaces it; a file that cannot be read for another reason is never overwritten:
// the store then works from memory and tries the read again at its next operation.
// Records belong to one saved device (the file-provider domain) as well as to a drive id and a
// path, so two devices whose drives share ids never share records. A record the file holds from
// before devices were recorded belongs to none: the first device that asks for its location, or
// resolves its identifier, takes it over with its identifier. The file is written only when
// something changed.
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

    // The identifier of the location, minted when new.
    std::string identifier(const std::string& deviceID, const std::string& driveID,
                           const std::string& driveName, const std::string& path);
    // One identifier per child, in order, recording each child's isDir; at most one write.
    std::vector<std::string> identifiers(const std::string& deviceID, const std::string& driveID,
                                         const std::string& driveName,
                                         const std::vector<ListedChild>& children);
    // Every folder of the device known to be one (isDir true or the drive top) and every
    // record's parent, each once, unsorted.
    std::vector<FPItemLocation> knownDirectories(const std::string& deviceID);
    // The device's records of the drive directly below `parent` (never the drive top itself).
    std::vector<KnownChild> children(const std::string& deviceID, const std::string& driveID,
                                     const std::string& parent);
    std::optional<FPItemLocation> resolve(const std::string& deviceID,
                                          const std::string& identifier);
    // Moves the record at `from` and everything below it to `to`, identifiers kept.
    void recordMove(const std::string& deviceID, const std::string& driveID,
                    const std::string& from, const std::string& to);
    // Forgets the record at `path` and everything below it.
    void recordDelete(const std::string& deviceID, const std::string& driveID,
                      const std::string& path);
    // Re-reads the file and looks the location up (a record of no device counts too); never
    // mints, never writes.
    std::optional<std::string> latestIdentifier(const std::string& deviceID,
                                                const std::string& driveID,
                                                const std::string& path);

    // The same operations for one device, for code that serves a single domain.
    class Device {
    public:
        Device(FPItemIDStore& store, std::string deviceID)
            : store_(&store), deviceID_(std::move(deviceID)) {}
        const std::string& deviceID() const { return deviceID_; }
        std::string identifier(const std::string& driveID, const std::string& driveName,
                               const std::string& path) const {
            return store_->identifier(deviceID_, driveID, driveName, path);
        }
        std::vector<std::string> identifiers(const std::string& driveID,
                                             const std::string& driveName,
                                             const std::vector<ListedChild>& children) const {
            return store_->identifiers(deviceID_, driveID, driveName, children);
        }
        std::vector<FPItemLocation> knownDirectories() const {
            return store_->knownDirectories(deviceID_);
        }
        std::vector<KnownChild> children(const std::string& driveID,
                                         const std::string& parent) const {
            return store_->children(deviceID_, driveID, parent);
        }
        std::optional<FPItemLocation> resolve(const std::string& identifier) const {
            return store_->resolve(deviceID_, identifier);
        }
        void recordMove(const std::string& driveID, const std::string& from,
                        const std::string& to) const {
            store_->recordMove(deviceID_, driveID, from, to);
        }
        void recordDelete(const std::string& driveID, const std::string& path) const {
            store_->recordDelete(deviceID_, driveID, path);
        }

    private:
        FPItemIDStore* store_;
        std::string deviceID_;
    };
    Device device(std::string deviceID) { return Device(*this, std::move(deviceID)); }

private:
    struct Record {
        std::string deviceID;  // empty: written before devices were recorded
        std::string driveID;
        std::string driveName;
        std::string path;
        std::optional<bool> isDir;

        static Record fromJson(const json::Json& value);
    };
    // Compared field by field, so no drive id or path can make two locations meet.
    struct Key {
        std::string deviceID;
        std::string driveID;
        std::string path;
        friend auto operator<=>(const Key&, const Key&) = default;
    };
    enum class State { notLoaded, loaded, unreadable };

    static Key keyOf(const Record& record) {
        return {record.deviceID, record.driveID, record.path};
    }
    void loadIfNeeded();
    // Replaces (or, after an unreadable spell, merges into) the maps from the file's records.
    void adopt(std::unordered_map<std::string, Record> fromFile);
    // Gives a record of no device to `deviceID` when that device has none for its location.
    bool claimLocked(const std::string& id, const std::string& deviceID);
    std::string identifierLocked(const std::string& deviceID, const std::string& driveID,
                                 const std::string& driveName, const std::string& path,
                                 std::optional<bool> isDir, bool& changed);
    void save();
    bool moveCorruptFileAside();

    std::mutex lock_;
    State state_ = State::notLoaded;
    bool corruptOnDisk_ = false;  // the file did not decode; move it aside before writing
    std::unordered_map<std::string, Record> byID_;
    std::map<Key, std::string> byKey_;
    std::optional<std::filesystem::path> fileURL_;
};

}  // namespace tarnwick::kit
