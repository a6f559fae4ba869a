// The write journal: one JSON record per entry, named by its serial, beside its contents file.
#include "brastel/WriteJournal.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <exception>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>
#include <unordered_set>

#include "platform/FileIO.h"
#include "platform/Files.h"
#include "platform/Identity.h"
#include "platform/Log.h"
#include "platform/Paths.h"
#include "platform/Text.h"
#include "platform/UniqueFd.h"

namespace tarnwick::brastel {
namespace {

const platform::Logger& log() {
    static const platform::Logger logger(platform::identity::application, "brastel.journal");
    return logger;
}

constexpr std::string_view recordSuffix = ".json";
constexpr std::string_view contentsSuffix = ".data";

std::string recordName(std::uint64_t serial) {
    auto digits = std::to_string(serial);
    return std::string(20 - std::min<std::size_t>(20, digits.size()), '0') + digits +
           std::string(recordSuffix);
}

using Kind = JournalEntry::Kind;

constexpr std::pair<Kind, std::string_view> kindNames[] = {{Kind::create, "create"},
                                                           {Kind::modify, "modify"},
                                                           {Kind::move, "move"},
                                                           {Kind::remove, "remove"}};

std::string_view nameOf(Kind kind) {
    for (const auto& [k, name] : kindNames) {
        if (k == kind) {
            return name;
        }
    }
    return "modify";
}

// Whether an entry of the kind carries contents (a folder's creation carries none).
bool carriesContents(const JournalEntry& e) {
    return (e.kind == Kind::create && !e.folder) || e.kind == Kind::modify;
}

// Whether the entry changes a name in a folder.
bool changesAName(const JournalEntry& e) {
    return e.kind != Kind::modify;
}

// Whether the entry takes a name (its `name`) in its folder (`parent`).
bool takesAName(const JournalEntry& e) {
    return e.kind == Kind::create || e.kind == Kind::move;
}

// The name a move or a removal frees in the folder it leaves (`from`): the last part of the path
// it leaves, empty when the record does not tell it; none for an entry that frees no name.
std::optional<std::string> freedName(const JournalEntry& e) {
    if (e.kind != Kind::move && e.kind != Kind::remove) {
        return std::nullopt;
    }
    const auto& path = e.kind == Kind::move ? e.fromPath : e.path;
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(slash + 1);
}

// The record's JSON object, its text written out directly: building the object first cost more
// than the rest of a commit. Throws nlohmann::json::exception for text that is not UTF-8.
std::string recordText(const JournalEntry& e) {
    std::string text;
    text.reserve(512);
    const auto field = [&](std::string_view name, const auto& value) {
        text += text.empty() ? '{' : ',';
        text += '"';
        text += name;
        text += "\":";
        text += nlohmann::json(value).dump();
    };
    field("serial", e.serial);
    field("kind", nameOf(e.kind));
    field("key", e.key);
    field("identifier", e.identifier);
    field("parent", e.parent);
    field("name", e.name);
    field("from", e.from);
    field("fromPath", e.fromPath);
    field("folder", e.folder);
    field("drive", e.drive);
    field("path", e.path);
    field("baseContent", e.base.contentVersion);
    field("baseMetadata", e.base.metadataVersion);
    field("contents", e.contents.filename().string());
    if (e.contentsSize) {
        field("contentsSize", *e.contentsSize);
    }
    text += '}';
    return text;
}

// A journal file that did not exist (the user's alone, never through a link), open with the
// access given. Throws std::system_error naming `what`.
platform::UniqueFd createJournalFile(const std::filesystem::path& path, int access,
                                     const char* what) {
    platform::UniqueFd fd(
        ::open(path.c_str(), access | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
        throw std::system_error(errno, std::generic_category(), what);
    }
    return fd;
}

// A new record under its own name, in one write of a few hundred bytes and no rename: a crash
// before the syncer flushed it may leave it empty or cut (as it could a renamed one), and a
// record that does not read is kept aside at the next start with every copy no record names.
void writeNewRecord(const std::filesystem::path& path, std::string_view text) {
    auto fd = createJournalFile(path, O_WRONLY, "journal record");
    try {
        platform::writeAll(fd.get(), text, "journal record");
        if (fd.close() != 0) {
            throw std::system_error(errno, std::generic_category(), "journal record");
        }
    } catch (...) {
        ::unlink(path.c_str());
        throw;
    }
}

// The serial a record's file name holds: its one source (the record's own copy of it is not
// read). None for a name of another kind.
std::optional<std::uint64_t> serialOfRecordName(const std::string& name) {
    const auto digits = std::string_view(name).substr(0, name.size() - recordSuffix.size());
    std::uint64_t serial = 0;
    const auto [at, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), serial);
    if (digits.empty() || ec != std::errc() || at != digits.data() + digits.size() || serial == 0) {
        return std::nullopt;
    }
    return serial;
}

JournalEntry fromJson(const nlohmann::json& j, std::uint64_t serial,
                      const std::filesystem::path& folder) {
    JournalEntry e;
    e.serial = serial;
    const auto kind = j.at("kind").get<std::string>();
    const auto known = std::ranges::find(kindNames, kind, [](const auto& k) { return k.second; });
    if (known == std::end(kindNames)) {
        throw nlohmann::json::other_error::create(501, "an entry of an unknown kind", &j);
    }
    e.kind = known->first;
    e.key = j.at("key").get<std::string>();
    e.identifier = j.at("identifier").get<std::string>();
    e.parent = j.at("parent").get<std::string>();
    e.name = j.at("name").get<std::string>();
    e.drive = j.value("drive", std::string());
    e.path = j.value("path", std::string());
    e.from = j.value("from", std::string());
    e.fromPath = j.value("fromPath", std::string());
    e.folder = j.value("folder", false);
    e.base = {j.at("baseContent").get<std::string>(), j.at("baseMetadata").get<std::string>()};
    e.replayed = true;
    const std::filesystem::path contents = j.at("contents").get<std::string>();
    if (!carriesContents(e)) {
        return e;
    }
    // Only a file of the journal's own folder.
    if (contents.has_parent_path() || !contents.string().ends_with(contentsSuffix)) {
        throw nlohmann::json::other_error::create(501, "contents outside the journal", &j);
    }
    e.contents = folder / contents;
    if (const auto size = j.find("contentsSize"); size != j.end()) {
        e.contentsSize = size->get<std::uintmax_t>();
    }
    return e;
}

}  // namespace

WriteJournal::WriteJournal(Options options) : options_(std::move(options)) {
    platform::createFolders(options_.folder, 0700);
    platform::requirePrivateFolder(options_.folder);
    std::vector<std::filesystem::path> records;
    std::vector<std::filesystem::path> contents;
    for (const auto& entry : std::filesystem::directory_iterator(options_.folder)) {
        const auto name = entry.path().filename().string();
        if (name.ends_with(recordSuffix)) {
            records.push_back(entry.path());
        } else if (name.ends_with(contentsSuffix)) {
            contents.push_back(entry.path());
        }
    }
    std::ranges::sort(records);
    std::set<std::filesystem::path> named;
    bool unreadable = false;
    for (const auto& path : records) {
        try {
            const auto serial = serialOfRecordName(path.filename().string());
            if (!serial) {
                throw nlohmann::json::other_error::create(501, "not a record's name", nullptr);
            }
            auto entry =
                fromJson(nlohmann::json::parse(platform::readFile(path)), *serial, options_.folder);
            if (carriesContents(entry) && !std::filesystem::exists(entry.contents)) {
                log().error("A journal record whose contents are gone is dropped");
                std::filesystem::remove(path);
                continue;
            }
            if (carriesContents(entry)) {
                named.insert(entry.contents);
            }
            std::error_code sizeError;
            if (carriesContents(entry) && entry.contentsSize &&
                std::filesystem::file_size(entry.contents, sizeError) != *entry.contentsSize) {
                // Not the bytes that were committed: the machine stopped before they reached
                // the disk. Never sent over the device's file; kept for the user to look at.
                try {
                    const auto record = platform::moveAsideCorrupt(path);
                    const auto bytes = platform::moveAsideCorrupt(entry.contents);
                    log().error(
                        "A journal record whose contents did not reach the disk whole is "
                        "kept at " +
                        record.string() + ", what there is of them at " + bytes.string());
                } catch (const std::system_error& e) {
                    // Left where they are, unsent, and looked at again at the next start.
                    log().error(std::string("A journal record whose contents did not reach the "
                                            "disk whole is kept at ") +
                                path.string() + ": " + e.what());
                }
                continue;
            }
            nextSerial_ = std::max(nextSerial_, entry.serial + 1);
            ++queuedOf_[entry.key];
            queue_.push_back(std::move(entry));
        } catch (const nlohmann::json::exception&) {
            unreadable = true;
            const auto aside = platform::moveAsideCorrupt(path);
            log().error("A journal record could not be read and was moved aside to " +
                        aside.string());
        }
    }
    for (const auto& path : contents) {
        if (named.contains(path)) {
            continue;
        }
        if (unreadable) {
            // It may be the bytes of the record that could not be read: kept beside it.
            const auto aside = platform::moveAsideCorrupt(path);
            log().error("A write's local copy no readable record names is kept at " +
                        aside.string());
        } else {
            // A write never committed: its file was still open.
            std::error_code ignored;
            std::filesystem::remove(path, ignored);
        }
    }
    if (!queue_.empty()) {
        log().notice("Writes left by an earlier run are sent again");
    }
    syncer_ = std::jthread(
        [this](std::stop_token stop) { runGuarded(stop, "The syncer", &WriteJournal::runSyncer); });
}

WriteJournal::~WriteJournal() {
    stop();
}

WriteJournal::ContentsFile WriteJournal::newContentsFile() {
    ContentsFile file{.path = options_.folder /
                              (platform::randomUUIDString() + std::string(contentsSuffix))};
    file.fd = createJournalFile(file.path, O_RDWR, "journal contents");
    return file;
}

std::uint64_t WriteJournal::commit(JournalEntry entry) {
    if (!carriesContents(entry)) {
        entry.contents.clear();
        entry.contentsSize.reset();
    } else {
        entry.contentsSize = std::filesystem::file_size(entry.contents);
    }
    std::lock_guard lock(mutex_);
    entry.serial = nextSerial_++;
    entry.replayed = false;
    const auto record = writeRecordLocked(entry, RecordWrite::create);
    if (!entry.contents.empty()) {
        flushLaterLocked(entry.contents);
    }
    flushLaterLocked(record);
    const auto serial = entry.serial;
    ++queuedOf_[entry.key];
    queue_.push_back(std::move(entry));
    ++changes_;
    // One more entry: one sender looks (every one of them scanning the queue for it would hold
    // the lock the next commit waits for).
    work_.notify_one();
    return serial;
}

std::filesystem::path WriteJournal::writeRecordLocked(const JournalEntry& entry,
                                                      RecordWrite how) const {
    auto record = options_.folder / recordName(entry.serial);
    if (how == RecordWrite::create) {
        writeNewRecord(record, recordText(entry));
    } else {
        platform::atomicReplace(record, recordText(entry), {.mode = 0600, .durable = false});
    }
    return record;
}

void WriteJournal::flushLaterLocked(std::filesystem::path file) {
    if (unsynced_.empty()) {
        syncWake_.notify_one();  // the syncer waits only while there is nothing to flush
    }
    unsynced_.push_back(std::move(file));
}

void WriteJournal::runGuarded(std::stop_token stop, std::string_view what,
                              void (WriteJournal::*body)(std::stop_token)) {
    while (!stop.stop_requested()) {
        try {
            (this->*body)(stop);
            return;
        } catch (const std::exception& e) {
            log().error(std::string(what) + " failed unexpectedly and starts again: " + e.what());
        } catch (...) {
            log().error(std::string(what) + " failed unexpectedly and starts again");
        }
        // Its entries stay queued and its files on disk; it starts again after the retry delay.
        std::unique_lock lock(mutex_);
        work_.wait_for(lock, stop, options_.retryDelay, [] { return false; });
    }
}

void WriteJournal::runSyncer(std::stop_token stop) {
    for (;;) {
        std::vector<std::filesystem::path> files;
        {
            std::unique_lock lock(mutex_);
            syncWake_.wait(lock, stop, [&] { return !unsynced_.empty(); });
            // What the commits of the next while write goes with these.
            syncWake_.wait_for(lock, stop, options_.syncDelay, [] { return false; });
            files.swap(unsynced_);
        }
        sync(files);
        if (stop.stop_requested()) {
            return;
        }
    }
}

void WriteJournal::sync(const std::vector<std::filesystem::path>& files) const {
    if (files.empty()) {
        return;
    }
    try {
        for (const auto& file : files) {
            try {
                platform::syncFile(file);
            } catch (const std::system_error& e) {
                // One that was sent and removed meanwhile needs nothing.
                if (e.code() != std::errc::no_such_file_or_directory) {
                    throw;
                }
            }
        }
        platform::syncFolder(options_.folder);
    } catch (const std::exception& e) {
        // Still in the kernel's cache, which writes it back in its own time.
        log().error(std::string("The journal could not be flushed to disk: ") + e.what());
    }
}

void WriteJournal::start(Sender sender, Retired retired) {
    std::lock_guard lock(mutex_);
    if (!threads_.empty()) {
        return;
    }
    sender_ = std::move(sender);
    retired_ = std::move(retired);
    for (int i = 0; i < std::max(1, options_.senders); ++i) {
        threads_.emplace_back(
            [this](std::stop_token stop) { runGuarded(stop, "A sender", &WriteJournal::run); });
    }
}

void WriteJournal::stop() {
    for (auto& thread : threads_) {
        thread.request_stop();
    }
    work_.notify_all();
    for (auto& thread : threads_) {
        if (thread.joinable()) {
            thread.join();
        }
    }
    if (syncer_.joinable()) {
        syncer_.request_stop();
        syncer_.join();
    }
    // What was committed after the syncer ended.
    std::vector<std::filesystem::path> files;
    {
        std::lock_guard lock(mutex_);
        files.swap(unsynced_);
    }
    sync(files);
}

bool WriteJournal::hasQueued(const std::string& key) const {
    std::lock_guard lock(mutex_);
    return queuedOf_.contains(key);
}

void WriteJournal::rebaseQueued(const JournalEntry& sent,
                                const fileprovider::ItemIdentifier& identifier,
                                const fileprovider::ItemVersion& answered) {
    std::lock_guard lock(mutex_);
    if (const auto count = queuedOf_.find(sent.key);
        count == queuedOf_.end() || count->second < 2) {
        return;  // no later entry of the file (the one sent is still queued)
    }
    for (auto& e : queue_) {
        const bool before = (e.kind == JournalEntry::Kind::create && !e.folder) ||
                            (e.kind == JournalEntry::Kind::modify && e.base == sent.base);
        if (e.key != sent.key || e.serial <= sent.serial || !before) {
            continue;
        }
        e.kind = JournalEntry::Kind::modify;
        e.identifier = identifier;
        e.base = answered;
        try {
            flushLaterLocked(writeRecordLocked(e, RecordWrite::replace));
        } catch (const std::exception& error) {
            // Sent right in this run all the same; read back after a crash, its bytes would
            // land beside the file as a conflicted copy.
            log().error(std::string("A journal record could not take the device's new version: ") +
                        error.what());
        }
    }
}

std::uint64_t WriteJournal::lastQueued(const std::string& key) const {
    std::lock_guard lock(mutex_);
    const auto last = std::ranges::find_if(queue_.rbegin(), queue_.rend(),
                                           [&](const JournalEntry& e) { return e.key == key; });
    return last == queue_.rend() ? 0 : last->serial;
}

bool WriteJournal::anyQueued() const {
    std::lock_guard lock(mutex_);
    return !queue_.empty();
}

void WriteJournal::finish(const JournalEntry& entry, int errnoValue) {
    std::error_code ignored;
    std::filesystem::remove(options_.folder / recordName(entry.serial), ignored);
    // The sender may have moved the contents into the content cache already.
    if (!entry.contents.empty()) {
        std::filesystem::remove(entry.contents, ignored);
    }
    {
        std::lock_guard lock(mutex_);
        // In serial order: found by it, and only the entries on its nearer side shift (those
        // sent are mostly at the front).
        if (const auto it =
                std::ranges::lower_bound(queue_, entry.serial, {}, &JournalEntry::serial);
            it != queue_.end() && it->serial == entry.serial) {
            if (const auto count = queuedOf_.find(it->key);
                count != queuedOf_.end() && --count->second == 0) {
                queuedOf_.erase(count);
            }
            queue_.erase(it);
        }
        sending_.erase(entry.serial);
        ++changes_;
        outcomes_[entry.serial] = errnoValue;
        // Waiters look up recent outcomes only; an old serial counts as finished.
        while (outcomes_.size() > 4096) {
            outcomes_.erase(outcomes_.begin());
        }
        changed_.notify_all();
        work_.notify_all();
    }
    // Only now: what the host keeps of the entry tells its waiters which entry to wait for, so
    // it must outlast the entry here.
    if (retired_) {
        try {
            retired_(entry);
        } catch (const std::exception& e) {
            log().error(std::string("A sent entry could not be retired: ") + e.what());
        } catch (...) {
            log().error("A sent entry could not be retired");
        }
    }
}

std::optional<WriteJournal::Next> WriteJournal::nextLocked() const {
    // The first entry not being sent that waits on no earlier one still queued (being sent,
    // held, or waiting itself): none of its file, none of the folder it goes into or leaves (its
    // creation or move first), no freeing of the name it takes in its folder (a name is freed
    // before it is taken), and for a folder's removal none of what goes into or out of it.
    // Creations of other names in one folder go side by side.
    std::unordered_set<std::string_view> earlierKeys;
    std::unordered_set<std::string_view> touchedFolders;  // earlier entries go into or leave them
    // Names in letters' cases folded, as a device that ignores case compares them: an entry
    // waits for the freeing of a name that may be the same.
    std::set<std::pair<std::string_view, std::string>> freedNames;
    std::unordered_set<std::string_view> freedUnnamed;  // a name freed there is not known
    std::size_t at = 0;
    for (; at < queue_.size(); ++at) {
        const auto& e = queue_[at];
        const auto waitsOnFolder = [&](const fileprovider::ItemIdentifier& folder) {
            return !folder.empty() && earlierKeys.contains(folder);
        };
        const bool takesFreedName =
            takesAName(e) && !e.parent.empty() &&
            (freedUnnamed.contains(e.parent) ||
             freedNames.contains({std::string_view(e.parent), platform::asciiLowercased(e.name)}));
        const bool emptiesFirst =
            e.kind == Kind::remove && e.folder &&
            (touchedFolders.contains(e.key) ||
             (!e.identifier.empty() && touchedFolders.contains(e.identifier)));
        if (!sending_.contains(e.serial) && !held_.contains(e.key) &&
            !earlierKeys.contains(e.key) && !waitsOnFolder(e.parent) && !waitsOnFolder(e.from) &&
            !takesFreedName && !emptiesFirst) {
            break;
        }
        earlierKeys.insert(e.key);
        for (const auto& folder : {std::string_view(e.parent), std::string_view(e.from)}) {
            if (!folder.empty()) {
                touchedFolders.insert(folder);
            }
        }
        if (const auto freed = freedName(e); freed && !e.from.empty()) {
            if (freed->empty()) {
                freedUnnamed.insert(e.from);
            } else {
                freedNames.emplace(e.from, platform::asciiLowercased(*freed));
            }
        }
    }
    if (at == queue_.size()) {
        return std::nullopt;
    }
    Next next{.entry = queue_[at]};
    const auto& entry = queue_[at];
    const auto laterOfTheFile = [&](std::size_t from) {
        for (auto i = from + 1; i < queue_.size(); ++i) {
            if (queue_[i].key == entry.key) {
                return i;
            }
        }
        return queue_.size();
    };
    const auto following = laterOfTheFile(at);
    const bool isWrite = entry.kind == Kind::create || entry.kind == Kind::modify;
    if (isWrite && following < queue_.size() &&
        (queue_[following].kind == Kind::create || queue_[following].kind == Kind::modify)) {
        // The file's next entry carries these bytes' successor (for a file made here, the
        // creation too).
        next.skipped = true;
        return next;
    }
    if (entry.kind != Kind::create) {
        return next;
    }
    // A file (or folder) removed before it reached the device is never made there, unless an
    // entry of another item goes into it.
    const bool removedLater = std::any_of(
        queue_.begin() + static_cast<long>(at) + 1, queue_.end(),
        [&](const JournalEntry& x) { return x.key == entry.key && x.kind == Kind::remove; });
    const bool holdsOthers = std::any_of(
        queue_.begin() + static_cast<long>(at) + 1, queue_.end(), [&](const JournalEntry& x) {
            return x.key != entry.key && (x.parent == entry.key || x.from == entry.key);
        });
    if (removedLater && !holdsOthers) {
        next.skipped = true;
        return next;
    }
    // The moves that follow the creation go with it, as long as none jumps an entry that must
    // come before it in its target folder.
    for (auto i = following; i < queue_.size() && queue_[i].kind == Kind::move;
         i = laterOfTheFile(i)) {
        const auto& move = queue_[i];
        const auto jumps = std::any_of(
            queue_.begin() + static_cast<long>(at) + 1, queue_.begin() + static_cast<long>(i),
            [&](const JournalEntry& x) {
                return x.key != entry.key && !move.parent.empty() &&
                       (x.key == move.parent ||
                        (changesAName(x) && (x.parent == move.parent || x.from == move.parent)));
            });
        if (jumps) {
            break;
        }
        next.entry.parent = move.parent;
        next.entry.name = move.name;
        next.entry.drive = move.drive;
        next.entry.path = move.path;
        next.entry.carried.push_back(move.serial);
        next.carried.push_back(move);
    }
    return next;
}

void WriteJournal::run(std::stop_token stop) {
    using Clock = std::chrono::steady_clock;
    for (;;) {
        Next next;
        {
            std::unique_lock lock(mutex_);
            for (;;) {
                std::erase_if(held_,
                              [now = Clock::now()](const auto& h) { return h.second <= now; });
                if (auto found = nextLocked()) {
                    next = std::move(*found);
                    break;
                }
                // Woken by a commit, a finished send, a stop or the end of a hold.
                const auto seen = changes_;
                const auto ready = [&] { return changes_ != seen; };
                if (held_.empty()) {
                    work_.wait(lock, stop, ready);
                } else {
                    // A copy: while this sender waits, another ends the hold and drops it.
                    const auto until = std::ranges::min_element(held_, {}, [](const auto& h) {
                                           return h.second;
                                       })->second;
                    work_.wait_until(lock, stop, until, ready);
                }
                if (stop.stop_requested()) {
                    return;
                }
            }
            sending_.insert(next.entry.serial);
            for (const auto& move : next.carried) {
                sending_.insert(move.serial);
            }
        }
        if (next.skipped) {
            finish(next.entry, 0);
            continue;
        }
        int errnoValue = 0;
        auto outcome = SendOutcome::retryLater;
        try {
            outcome = sender_(next.entry, errnoValue);
        } catch (const std::exception& e) {
            // Nothing leaves the sender's thread: the entry and its bytes stay, tried again.
            log().error(std::string("A send failed unexpectedly and is tried again later: ") +
                        e.what());
        } catch (...) {
            log().error("A send failed unexpectedly and is tried again later");
        }
        if (outcome == SendOutcome::retryLater) {
            std::lock_guard lock(mutex_);
            sending_.erase(next.entry.serial);
            for (const auto& move : next.carried) {
                sending_.erase(move.serial);
            }
            held_[next.entry.key] = Clock::now() + options_.retryDelay;
            ++changes_;
            work_.notify_all();
            continue;
        }
        // The creation first: a crash between the two leaves moves whose file the device never
        // had under the old name, which the sender finds nothing to move for.
        finish(next.entry, errnoValue);
        for (const auto& move : next.carried) {
            finish(move, errnoValue);
        }
    }
}

int WriteJournal::waitSent(Request& request, std::uint64_t serial,
                           std::chrono::milliseconds timeout) {
    auto interrupted = std::make_shared<std::atomic<bool>>(false);
    request.onInterrupt([this, interrupted] {
        interrupted->store(true);
        std::lock_guard lock(mutex_);
        changed_.notify_all();
    });
    std::unique_lock lock(mutex_);
    const auto finished = [&] {
        return interrupted->load() || std::ranges::none_of(queue_, [&](const JournalEntry& e) {
                   return e.serial == serial;
               });
    };
    if (!changed_.wait_for(lock, timeout, finished)) {
        return EIO;
    }
    if (interrupted->load()) {
        return EINTR;
    }
    const auto outcome = outcomes_.find(serial);
    return outcome == outcomes_.end() ? 0 : outcome->second;
}

}  // namespace tarnwick::brastel
