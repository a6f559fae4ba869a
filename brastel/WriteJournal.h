// The writes and namespace changes made through a mount that the device has not taken yet, kept
// on disk (below $XDG_STATE_HOME) so that they survive a crash, and sent in the order made.
//
//   commit(entry)                        each sender thread (a few send at once)
//   -------------                        ---------------------------------------------------
//   <serial>.json written (one write)    the oldest queued entry that waits on no earlier one
//   queued                                 (of its file, of its folder's own entries, a freeing
//   the syncer flushes the record, its     of the name it takes there, or for a folder's
//     contents and the folder to disk      removal anything going into or out of it)
//                                        the file's next entry a write too? ── yes: skipped
//                                        a creation whose file is removed later? ── skipped
//                                        a creation: the file's moves that follow it and jump
//                                          no entry of their target folder are sent with it
//                                          (created at the last move's place)
//                                          │
//                                        send(entry): sent / retry later / dropped
//                                          sent: the host has the file's later entries
//                                            rebased on the device's answer (rebaseQueued)
//                                          sent, dropped: the record and its contents go (then
//                                            those of the moves sent with it), its waiters are
//                                            answered, then retired(entry)
//                                          retry later: the file is held for the retry delay
//                                            (its entries wait, in order, and so do those that
//                                            wait on them; other files go on), then the same
//                                            entry again
//
// A move or a removal is never skipped: it is sent after the writes before it and before those
// after it, so the device sees each name change in the order the programs changed it (the
// creations of other names in one folder go side by side).
//
// At start the records found in the folder are queued again in the order of their serials (the
// serial is the record's file name), marked replayed. Contents files no record names (a write
// never committed) are removed; while any record cannot be read (moved aside) they are moved
// aside beside it instead, since they may be its bytes. A record whose contents are not of the
// size it names (the machine stopped before the syncer flushed them) is moved aside with them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "brastel/Fuse.h"
#include "platform/UniqueFd.h"
#include "platform/fileprovider/Item.h"

namespace tarnwick::brastel {

struct JournalEntry {
    // create: a file (or folder) made through the mount; modify: a device file's new bytes;
    // move: a new name or folder; remove: to the Recycle Bin. Only writes carry contents.
    enum class Kind { create, modify, move, remove };
    std::uint64_t serial = 0;
    Kind kind = Kind::modify;
    // The file the entry writes: its identifier, or for a file made through the mount the
    // identifier this host gave it; later entries of the same file carry the same key.
    std::string key;
    fileprovider::ItemIdentifier identifier;  // modify, move, remove: the item (none: made here)
    // create: the folder and name; move: the new ones. The folder's identifier, or for one made
    // through the mount and not answered for when committed, the key of its creation.
    fileprovider::ItemIdentifier parent;
    std::string name;
    // move: the folder the item leaves and its path there; remove: the folder it leaves.
    fileprovider::ItemIdentifier from;
    std::string fromPath;
    // create, remove: a folder (a creation of a folder carries no contents).
    bool folder = false;
    // The file's place on the device when committed: its drive's name and its path below it
    // ("/a/b.txt"). The file, or its folder, is found by it when the device no longer knows the
    // identifier. Empty in records written before it was kept.
    std::string drive;
    std::string path;
    // The version the contents were written against (the device's, when the file was opened).
    fileprovider::ItemVersion base;
    // The contents' size when committed. A record read back whose contents are of another size
    // (the machine stopped before they reached the disk) is kept aside, never sent. None in
    // records written before it was kept.
    std::optional<std::uintmax_t> contentsSize;
    // Read back at start: the write may have reached the device before the crash.
    bool replayed = false;
    std::filesystem::path contents;  // none for a move, a removal or a folder's creation
    // Set by the sender for a creation sent with the moves that follow it (its place is the last
    // one's): their serials, finished with it.
    std::vector<std::uint64_t> carried;
};

enum class SendOutcome { sent, retryLater, dropped };

class WriteJournal {
public:
    struct Options {
        std::filesystem::path folder;
        std::chrono::milliseconds retryDelay{std::chrono::seconds(5)};
        // How many entries are sent at once (of different files, none waiting on another).
        int senders = 1;
        // How long what a commit wrote may stay in the kernel's cache before it is flushed to
        // disk, together with what the commits of that time wrote.
        std::chrono::milliseconds syncDelay{std::chrono::seconds(1)};
    };
    // `errnoValue` is what a waiter of the entry is answered (0 when sent).
    using Sender = std::function<SendOutcome(const JournalEntry& entry, int& errnoValue)>;
    // Told of each entry once it has left the journal: what the host keeps of it may go.
    using Retired = std::function<void(const JournalEntry& entry)>;

    // Creates the folder 0700 (checked private) and reads the records left in it. Throws
    // std::system_error or platform::UnsafeFolderError.
    explicit WriteJournal(Options options);
    ~WriteJournal();
    WriteJournal(const WriteJournal&) = delete;
    WriteJournal& operator=(const WriteJournal&) = delete;

    // A new empty contents file (0600, a fixed kind of name: the file's real name never reaches
    // the local disk), open for reading and writing. Throws std::system_error.
    struct ContentsFile {
        std::filesystem::path path;
        platform::UniqueFd fd;
    };
    ContentsFile newContentsFile();
    // Writes the entry's record and queues it; answers its serial. Once it returns the entry
    // survives the end of this process; it survives the machine's once the journal has flushed
    // it to disk, within Options::syncDelay (as a local file system keeps a closed file, which a
    // program that needs more asks for with fsync). Throws std::system_error.
    std::uint64_t commit(JournalEntry entry);
    // Starts sending, the replayed entries first; the sender is called from as many threads at
    // once as Options::senders says.
    void start(Sender sender, Retired retired = {});
    // Ends the sender threads once their current sends return, and flushes to disk what the
    // commits wrote.
    void stop();

    // Waits until the entry is sent or dropped: 0, or the errno of its failure; EIO at the
    // time-out; EINTR when the kernel interrupts the request (the entry stays queued).
    int waitSent(Request& request, std::uint64_t serial, std::chrono::milliseconds timeout);
    // Whether entries of the key are queued or being sent.
    bool hasQueued(const std::string& key) const;
    // The device answered the send of `sent` with the file's identifier and version: the
    // entries of the file queued after it that were written before that answer (a file's creation,
    // or a change against the same base) become changes of that item against that version, their
    // records rewritten (atomically), so that one read back after a crash is no conflict.
    void rebaseQueued(const JournalEntry& sent, const fileprovider::ItemIdentifier& identifier,
                      const fileprovider::ItemVersion& answered);
    // The serial of the key's last entry queued or being sent; 0 when none is.
    std::uint64_t lastQueued(const std::string& key) const;
    // Whether any entry is queued or being sent.
    bool anyQueued() const;

private:
    // Runs one of the journal's thread bodies: anything it throws is logged and it starts again
    // after the retry delay, so nothing ever leaves the thread.
    void runGuarded(std::stop_token stop, std::string_view what,
                    void (WriteJournal::*body)(std::stop_token));
    void run(std::stop_token stop);
    // Flushes the files the commits wrote, and the folder, to disk: every Options::syncDelay
    // while there are any, and all of them as it ends.
    void runSyncer(std::stop_token stop);
    void sync(const std::vector<std::filesystem::path>& files) const;
    // Writes the entry's record, not flushed to disk; answers its path. A rewritten one replaces
    // the old atomically. Under mutex_; throws std::system_error (nlohmann::json::exception for
    // text that is not UTF-8).
    enum class RecordWrite { create, replace };
    std::filesystem::path writeRecordLocked(const JournalEntry& entry, RecordWrite how) const;
    // Gives the file to the syncer to flush. Under mutex_.
    void flushLaterLocked(std::filesystem::path file);
    void finish(const JournalEntry& entry, int errnoValue);
    // The next entry to send (with the moves it carries) or to skip; none when every queued
    // one waits. Under mutex_.
    struct Next {
        JournalEntry entry;
        bool skipped = false;
        std::vector<JournalEntry> carried;
    };
    std::optional<Next> nextLocked() const;

    Options options_;
    Sender sender_;
    Retired retired_;
    mutable std::mutex mutex_;
    std::condition_variable_any changed_;  // an entry finished: its waiters look
    std::condition_variable_any work_;     // the senders look for an entry to send
    std::deque<JournalEntry> queue_;       // in serial order; those being sent stay until finished
    // How many entries of each key queue_ holds.
    std::unordered_map<std::string, std::size_t> queuedOf_;
    std::set<std::uint64_t> sending_;  // the serials being sent (a creation's moves with it)
    // The files whose last send is to be tried again, and when: their entries wait, in their
    // order, while those of every other file go on.
    std::map<std::string, std::chrono::steady_clock::time_point> held_;
    std::uint64_t changes_ = 0;  // counts commits, finished sends and holds: a sender looks again
    std::map<std::uint64_t, int> outcomes_;
    std::uint64_t nextSerial_ = 1;
    // Records and contents written and not yet flushed to disk.
    std::vector<std::filesystem::path> unsynced_;
    std::condition_variable_any syncWake_;
    std::vector<std::jthread> threads_;
    std::jthread syncer_;
};

}  // namespace tarnwick::brastel
