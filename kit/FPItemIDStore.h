// The map between the file provider's stable item identifiers and device locations, kept in
// "item-ids.json" in the folder the application and brastel share. brastel is the only writer;
// the application reads it through latestIdentifier().
#pragma once

#include <chrono>
#include <compare>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "kit/FPItemLocation.h"
#include "kit/JsonStrict.h"

namespace tarnwick::kit {

// Every operation is thread-safe and reports no error. A missing file means "start empty"; a file
// that does not decode is moved aside (".corrupt-" and a UTC time) before the first write replaces
// it; a file that cannot be read for another reason is never overwritten: the store then works from
// memory and tries the read again at its next operation. Records belong to one saved device (the
// file-provider domain) as well as to a drive id and a path, so two devices whose drives share ids
// never share records. A record the file holds from before devices were recorded belongs to none:
// the first device that asks for its location, or resolves its identifier, takes it over with its
// identifier. The file is written only when something changed, always whole and by an atomic
// replace (a reader never sees a part of it).
//
// Writes are made by a thread of the store's own. With Options::gather zero every change is in
// the file when its call returns. Otherwise the changes made within that window go to the file
// in one write, off the caller's thread:
//
//   a change                                   the writer thread
//   --------------------------------------     ----------------------------------------------
//   identifier(): new identifier, drive name,  waits `gather` from the first change not yet
//     claim: returns at once                   written (less when a caller waits), then takes
//   identifiers() (a listing), a move or       the records changed since into a copy of its
//     delete of a record the file holds (or    own (the only work under the store's lock) and
//     a write under way carries): returns      writes that copy whole: every change made
//     once a write carrying it has been tried  meanwhile goes with it
//                                              a write that fails is logged and tried again
//                                              after `retryDelay`, the changes kept in memory
//   flush(), latestIdentifier(), the end:      the end: one last write of what is left
//     a write of everything made so far
//   flush(identifier): the same, unless the
//     file holds that identifier as it is
//
// So the file may lack identifiers handed out within the last window (after a crash, the items
// they stood for get new ones at their next listing), but an identifier it holds never points
// at a place its item has left for longer than the move's own call, and whatever must find an
// identifier after a restart has it written first by flush(identifier).
class FPItemIDStore {
public:
    struct Options {
        // None: in memory only.
        std::optional<std::filesystem::path> file;
        // How long changes gather before one write carries them; zero: each change is written
        // before its call returns.
        std::chrono::milliseconds gather{0};
        // How long after a write that failed the next one is tried.
        std::chrono::milliseconds retryDelay{std::chrono::seconds(1)};
    };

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
    // On that file, or in memory only when none is given; each change written before its call
    // returns.
    explicit FPItemIDStore(std::optional<std::filesystem::path> fileURL);
    explicit FPItemIDStore(Options options);
    // Writes what is left unwritten (one attempt; a failure is logged).
    ~FPItemIDStore();
    FPItemIDStore(const FPItemIDStore&) = delete;
    FPItemIDStore& operator=(const FPItemIDStore&) = delete;

    static FPItemIDStore& shared();

    // <app group container>/Library/Application Support/Brastel/item-ids.json; the folder is
    // created when missing (a failure to create it is left to the writes to meet).
    static std::filesystem::path defaultFileURL();

    // The identifier of the location, minted when new.
    std::string identifier(const std::string& deviceID, const std::string& driveID,
                           const std::string& driveName, const std::string& path);
    // One identifier per child, in order, recording each child's isDir. A new folder among them
    // is written before it returns (the application finds a listed folder by its identifier at
    // once), in at most one write; new files only are gathered as identifier() gathers.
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
    // Returns once a write carrying every change made so far has been tried (a failed one is
    // logged and tried again later): at once when nothing is left unwritten.
    void flush();
    // The same for one identifier: returns once the file holds it as it is now (a write carrying
    // it tried), at once when it does already or the store knows no such identifier. For what
    // names an identifier across a restart (a write journal's record): made durable first.
    void flush(const std::string& identifier);
    // Re-reads the file and looks the location up (a record of no device counts too); never
    // mints. Changes of this store not yet written are written first; while they cannot be, the
    // answer comes from memory.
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
        // The file holds the identifier (read from it, or in a write taken since); not stored.
        bool inFile = false;
        // The count of changes that last changed where the identifier leads (made, moved,
        // claimed, its drive renamed); 0 when read from the file. Not stored.
        std::uint64_t changedAt = 0;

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
    // A change was made to the maps: queued for the writer; with `waits` (or no gather), the
    // call returns once a write carrying it has been tried.
    void changedLocked(std::unique_lock<std::mutex>& lock, bool waits);
    // Waits until a write carrying every change made so far (or up to that count) has been
    // tried.
    void awaitTriedLocked(std::unique_lock<std::mutex>& lock,
                          std::optional<std::uint64_t> upTo = std::nullopt);
    void runWriter();
    // Brings the writer's image up to the maps: the records changed since it last looked, or
    // all of them after the maps were replaced. Under lock_, which it holds only for those.
    void takeUnwrittenLocked();
    // Writes the records; false (logged) when the file could not be written.
    bool write(const std::map<std::string, Record>& records);
    bool moveCorruptFileAside();

    std::mutex lock_;
    State state_ = State::notLoaded;
    bool corruptOnDisk_ = false;  // the file did not decode; move it aside before writing
    std::unordered_map<std::string, Record> byID_;
    std::map<Key, std::string> byKey_;
    // The identifiers whose records were made, changed or removed since the writer took them;
    // with rewriteAll_ the maps were replaced and it takes them all.
    std::unordered_set<std::string> unwritten_;
    bool rewriteAll_ = true;
    // The writer's own copy of what the file is to hold, in the file's order; only the writer
    // thread touches it.
    std::map<std::string, Record> image_;
    std::optional<std::filesystem::path> fileURL_;
    std::chrono::milliseconds gather_;
    std::chrono::milliseconds retryDelay_;

    // Changes are counted: `written_` is the count the last write that succeeded carried,
    // `tried_` the last write tried, `asked_` the count a waiting caller needs tried.
    std::uint64_t changes_ = 0;
    std::uint64_t written_ = 0;
    std::uint64_t tried_ = 0;
    std::uint64_t asked_ = 0;
    // When the oldest change not in a write yet was made; when a failed write is tried again.
    std::optional<std::chrono::steady_clock::time_point> firstUnwritten_;
    std::optional<std::chrono::steady_clock::time_point> retryAt_;
    bool stopping_ = false;
    std::condition_variable wake_;      // the writer's
    std::condition_variable triedOne_;  // the waiting callers'
    std::thread writer_;                // started at the first change
};

}  // namespace tarnwick::kit
