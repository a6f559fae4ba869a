// One domain's file system: kernel requests answered from the item table, the enumerators and
// the content cache, each call to the extension awaited within the host's time-out; writes go to
// local copies kept in the write journal and are sent from there.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "brastel/ContentCache.h"
#include "brastel/Fuse.h"
#include "brastel/ItemTable.h"
#include "brastel/StreamedFetch.h"
#include "brastel/WriteJournal.h"
#include "platform/UniqueFd.h"
#include "platform/fileprovider/ReplicatedExtension.h"

namespace tarnwick::brastel {

class DomainFileSystem : public FileSystem {
public:
    struct Options {
        // The longest a request waits for the extension; past it the request gets EIO and the
        // extension's work is cancelled.
        std::chrono::milliseconds requestTimeout{std::chrono::seconds(30)};
        // The domain's write journal (created 0700). Without one the file system is read-only
        // and every write answers EROFS.
        std::filesystem::path journalFolder;
        // How long a write the device could not take waits before it is sent again.
        std::chrono::milliseconds retryDelay{std::chrono::seconds(5)};
        // How many of the journal's entries are sent at once (of different files, none waiting
        // on another: a file's entries, and those in a folder made or moved here, keep their
        // order).
        int senders = 4;
        // Where the bytes of a write the device refuses, even on its drive's root, are kept
        // (below their drive's name and path). None: "recovered" in the journal's folder.
        std::filesystem::path recoveryFolder;
        // Called before a journal record naming the identifier is written: returns once the
        // extension would find the identifier after a restart (it is in item-ids.json). None:
        // the extension keeps its identifiers itself.
        std::function<void(const fileprovider::ItemIdentifier&)> keepIdentifier;
    };

    // Sends the journal's entries left by an earlier run at once. Throws what WriteJournal's
    // constructor throws.
    DomainFileSystem(std::shared_ptr<fileprovider::ReplicatedExtension> extension,
                     ContentCache& cache, Options options);
    // Stops sending (a send under way is cancelled and stays in the journal), commits the files
    // still open for writing as a flush would, and cancels the fetches under way, waiting until
    // each has ended.
    ~DomainFileSystem() override;

    int lookup(Request& request, Inode parent, const std::string& name, Attributes& out) override;
    int getattr(Request& request, Inode inode, Attributes& out) override;
    int readdir(Request& request, Inode inode, std::vector<DirectoryEntry>& out) override;
    int open(Request& request, Inode inode, int flags, std::uint64_t& handle) override;
    int read(Request& request, std::uint64_t handle, std::size_t size, off_t offset,
             std::vector<char>& out) override;
    int readData(Request& request, std::uint64_t handle, std::size_t size, off_t offset,
                 ReadData& out) override;
    Opened opened(std::uint64_t handle) override;
    void release(std::uint64_t handle) override;
    int create(Request& request, Inode parent, const std::string& name, int flags, Attributes& out,
               std::uint64_t& handle) override;
    int write(Request& request, std::uint64_t handle, std::span<const char> bytes, off_t offset,
              std::size_t& written) override;
    int flush(Request& request, std::uint64_t handle) override;
    int fsync(Request& request, std::uint64_t handle) override;
    int setattr(Request& request, Inode inode, const AttributeChange& change,
                std::optional<std::uint64_t> handle, Attributes& out) override;
    int mkdir(Request& request, Inode parent, const std::string& name, Attributes& out) override;
    int unlink(Request& request, Inode parent, const std::string& name) override;
    int rmdir(Request& request, Inode parent, const std::string& name) override;
    int rename(Request& request, Inode parent, const std::string& name, Inode newParent,
               const std::string& newName, unsigned flags) override;
    // Never waits on the device: the last figure it told (asked again in the background once it
    // is a minute old), else one that lets every copy go ahead.
    int statfs(Request& request, Inode inode, Space& out) override;

    struct LocalFile;
    struct SendChain;
    // What the kernel must drop after a change pass: the inodes whose data or attributes
    // changed, and the entries (folder, name) of the items gone.
    struct Invalidations {
        std::vector<Inode> inodes;
        std::vector<std::pair<Inode, std::string>> entries;
    };
    // The container changed: its listing is asked for again on next use. Answers what the
    // kernel must drop: the folder and each child it knows (any of them may have changed).
    Invalidations containerChanged(const fileprovider::ItemIdentifier& container);
    // Takes the items the device changed and forgets the ones it deleted (their folders are
    // listed again on next use). Items the table does not know, and files with a local copy
    // not yet sent, are left alone.
    Invalidations itemsChanged(const std::vector<fileprovider::ItemPtr>& updated,
                               const std::vector<fileprovider::ItemIdentifier>& deleted);
    // Every known listing is taken again on next use (the working set's anchor expired).
    Invalidations allListingsChanged();

private:
    // Lists the folder into the table when its listing is not known; 0 or an errno value.
    int ensureListed(Request& request, const ItemRecord& folder);
    // The folder's record with its listing known; 0 or an errno value.
    int listedFolder(Request& request, Inode inode, ItemRecord& out);
    // The same without the children (ItemTable::child finds one): a lookup in a large folder
    // never copies its listing.
    int listedFolderItem(Request& request, Inode inode, ItemRecord& out);
    // The named child of a listed folder; 0 or an errno value.
    int child(Request& request, Inode parent, const std::string& name, ItemRecord& out);
    // The version the content cache and the fetches know the file's bytes by: its content
    // version and how many times bytes written here were sent of it. The first under
    // fetchMutex_.
    std::string cacheVersionLocked(const fileprovider::ItemIdentifier& identifier,
                                   const std::string& contentVersion) const;
    std::string cacheVersion(const ItemRecord& file);
    // The file's fetch at its content version: the one under way (joined), or a new one. The
    // caller is one of its users until it detaches.
    std::shared_ptr<StreamedFetch> joinFetch(const ItemRecord& file);
    // The file's contents for reading: the cached file (pinned), else the file's fetch once its
    // first bytes are there (or it ended); 0 or an errno.
    int openContents(Request& request, const ItemRecord& file, int& fd,
                     std::shared_ptr<StreamedFetch>& fetch);
    // Takes the size the file's contents show when the table has another (the kernel is told
    // at the next open or read of the file).
    void takeSize(Inode inode, std::optional<std::int64_t> size);
    // Whether the file's size changed since the kernel was last told; it is told now.
    bool sizeUntold(Inode inode);
    // Gives the file a local copy open for writing (its contents, or empty); 0 or an errno.
    int startWriting(Request& request, const ItemRecord& file, bool empty);
    // Checks that the folder may take a new item of the name; 0 or an errno.
    int newName(Request& request, Inode parent, const std::string& name, ItemRecord& folder);
    // Replaces the local copy by a new working copy (of the same bytes, or empty). Under
    // mutex_; throws std::system_error.
    void newWorkingCopy(LocalFile& local, bool keepContents);
    // What a commit that fails does with the copy: gives it up (the writer is told at close and
    // the copy may fill a full disk), or keeps it for the caller to keep elsewhere.
    enum class FailedCommit { givesUpTheCopy, keepsTheCopy };
    // Commits the inode's local copy when it changed; 0 or an errno. Under mutex_.
    int commitLocked(Inode inode, FailedCommit failed = FailedCommit::givesUpTheCopy);
    // Options::keepIdentifier: the identifier a record names is found after a restart before
    // the record is written.
    void keepIdentifier(const fileprovider::ItemIdentifier& identifier) const;
    // After a commit that failed: the working copy is removed; the file shows its last committed
    // copy, else the device's (the local copy is forgotten). Under mutex_.
    void giveUpWorkingCopyLocked(Inode inode);
    // Waits until the inode's committed writes are sent; 0 or an errno.
    int settle(Request& request, Inode inode);
    // Sends the item to the Recycle Bin and drops it from the table; 0 or an errno.
    int remove(Request& request, const ItemRecord& item);
    // The key the journal knows the item's entries by: its local copy's, else its identifier.
    // Under mutex_.
    std::string journalKeyLocked(const ItemRecord& item) const;
    // The place an item of the name takes in the folder: its drive's name and path.
    std::optional<std::pair<std::string, std::string>> placeIn(Inode folder,
                                                               const std::string& name) const;
    // Journals the item's removal (a file made here that nothing of is queued only leaves the
    // table) and drops it from the table at once; 0 or an errno. Under mutex_.
    int queueRemovalLocked(const ItemRecord& item);
    // Journals the item's move (after the removal of the item it replaces) and moves it in the
    // table at once; 0 or an errno.
    int queueMove(const ItemRecord& source, const ItemRecord& target,
                  const std::optional<ItemRecord>& replaced, const std::string& newName);
    // Journals a new folder and puts it in the table at once; 0 or an errno.
    int queueFolder(const ItemRecord& folder, const std::string& name, Attributes& out);
    // Waits for a creation or change the extension answers; the item, or an errno.
    // With `refusal`, it receives the extension's error (none when no answer came in time).
    int awaitChange(Request& request, std::chrono::milliseconds timeout,
                    const std::function<fileprovider::ProgressPtr(
                        fileprovider::ReplicatedExtension::ChangeHandler)>& start,
                    fileprovider::ItemPtr& item,
                    std::optional<fileprovider::FileProviderError>* refusal = nullptr);
    SendOutcome send(const JournalEntry& entry, int& errnoValue);
    // Sends a move or a removal.
    SendOutcome sendPlaceChange(Request& request, const JournalEntry& entry, int& errnoValue);
    // The device's identifier for a journal key (a made-here file's or folder's once its creation
    // was answered, a moved item's new one on a device that names items by their place); else
    // the key itself.
    fileprovider::ItemIdentifier resolved(fileprovider::ItemIdentifier identifier) const;
    // The item's place on the device: its drive's name and its path below it ("/a/b.txt"); none
    // when the table holds no way up from it to a drive.
    std::optional<std::pair<std::string, std::string>> placeOf(Inode inode) const;
    // The item at the place, each folder on the way listed afresh; none when one is missing, or
    // when a listing failed (its errno in `failed`, when given: the device may answer later).
    std::optional<ItemRecord> findByPlace(Request& request, const std::string& drive,
                                          const std::string& path, int* failed = nullptr);
    // Whether the device's file holds exactly the bytes of `contents` (false when it cannot be
    // fetched).
    bool holdsTheBytes(Request& request, const fileprovider::Item& item,
                       const std::filesystem::path& contents);
    // Moves the bytes below the recovery folder, by the drive's name (none: "unknown place")
    // and the names of their path, a name in use taking a conflicted copy's; answers where.
    // Throws std::system_error or std::filesystem::filesystem_error.
    std::filesystem::path keepHere(const std::filesystem::path& contents, const std::string& drive,
                                   const std::vector<std::string>& names) const;
    // Commits every local copy with uncommitted bytes (the file system stops while files are
    // open for writing), so the next start sends them; one that cannot be is kept below the
    // recovery folder. The sender must have stopped.
    void keepOpenCopies();
    // Options::recoveryFolder, or its default.
    std::filesystem::path recoveryFolder() const;
    // Where the bytes of a write the device refused went.
    enum class Kept { onDevice, here, notYet };
    // Keeps the bytes of a refused write: on the drive's root as a conflicted copy of its path,
    // else below the recovery folder; notYet when neither took them (the entry stays queued).
    Kept keepRefused(Request& request, const JournalEntry& entry, const std::string& drive,
                     const std::string& path, int refusedWith);
    // The entry has left the journal: the local copy it was sent from may go.
    void retire(const JournalEntry& entry);
    // Whether nothing needs the local copy: no handle, no uncommitted bytes, no queued entry
    // (but the one being finished, when `finishing` names it). Under mutex_.
    bool idleLocked(const LocalFile& local, std::uint64_t finishing = 0) const;
    // Forgets the inode's local copy when it is idle. Under mutex_; the copy's descriptor is
    // handed back, for the caller to close once the lock is given up (a close of a file just
    // written may wait for the file system).
    platform::UniqueFd dropIfIdleLocked(Inode inode);
    // A local copy made, and one forgotten, with the index of the copies by journal key kept
    // beside local_. Under mutex_.
    LocalFile& addLocalLocked(Inode inode, std::unique_ptr<LocalFile> local);
    void eraseLocalLocked(Inode inode);

    std::shared_ptr<fileprovider::ReplicatedExtension> extension_;
    ContentCache& cache_;
    Options options_;
    ItemTable table_;
    std::unique_ptr<WriteJournal> journal_;

    struct OpenFile {
        Inode inode = 0;
        int fd = -1;                           // the cached file, for a handle that reads it
        std::shared_ptr<StreamedFetch> fetch;  // or the fetch it reads while that runs
        std::string key;
        bool writable = false;
        bool counted = false;      // counted in its LocalFile's handles
        bool keepCache = false;    // whether the kernel may keep the pages it cached of the file
        bool sizeChanged = false;  // the open found the file of another size than the table had
    };
    std::mutex mutex_;
    std::unordered_map<std::uint64_t, OpenFile> open_;
    std::unordered_map<Inode, std::unique_ptr<LocalFile>> local_;
    // The inodes of local_ by their copies' journal key: a sent entry's copies are found by it.
    std::unordered_map<std::string, std::vector<Inode>> localsOfKey_;
    std::uint64_t nextHandle_ = 1;
    // The items whose moves or removals are queued, by journal key.
    std::unordered_map<std::string, Inode> placeKeys_;
    // Files written through the mount since they were last opened: the kernel drops the pages
    // it cached of them at their next open.
    std::unordered_set<Inode> writtenSinceOpen_;

    // The fetches under way by identifier, and how many have not called their completion yet.
    std::mutex fetchMutex_;
    std::condition_variable fetchEnded_;
    std::unordered_map<std::string, std::shared_ptr<StreamedFetch>> fetches_;
    int fetchesRunning_ = 0;
    // Files whose size a fetch changed in the table and the kernel has not been told of.
    std::unordered_set<Inode> sizeUntold_;
    // By identifier: how many times a file's local copy was given up for the device's bytes.
    std::unordered_map<std::string, std::uint64_t> rewrites_;

    // The device's space as last told, shared with the answer under way.
    struct SpaceFigure {
        std::mutex mutex;
        std::optional<Space> told;
        std::optional<std::chrono::steady_clock::time_point> asked;
        bool asking = false;
    };
    std::shared_ptr<SpaceFigure> space_ = std::make_shared<SpaceFigure>();

    mutable std::mutex sendMutex_;
    std::unordered_map<std::string, std::unique_ptr<SendChain>> chains_;
    // The sends under way (one per sender thread), each cancelled when the file system stops.
    std::map<std::uint64_t, std::function<void()>> cancelSends_;
    std::uint64_t nextSendID_ = 1;
    bool stopping_ = false;
};

}  // namespace tarnwick::brastel
