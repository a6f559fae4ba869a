// The item-identifier map and its file. The file is read once per process and rewritten whole
// and atomically after changes, by the store's writer thread, so its only writer always carries
// its full map.
#include "kit/FPItemIDStore.h"

#include <algorithm>
#include <map>
#include <set>
#include <system_error>

#include "kit/DrivePath.h"
#include "kit/JsonStrict.h"
#include "platform/Files.h"
#include "platform/Identity.h"
#include "platform/Log.h"
#include "platform/Paths.h"

namespace tarnwick::kit {

namespace {

const platform::Logger& log() {
    static const platform::Logger logger(platform::identity::application, "item-ids");
    return logger;
}

bool underOrAt(const std::string& path, const std::string& top) {
    return path == top || (path.size() > top.size() && path.compare(0, top.size(), top) == 0 &&
                           path[top.size()] == '/');
}

// The file's format writes every "/" inside a string as \/ (which any JSON reader takes back as
// "/"). Outside strings JSON has no "/", so every one in the text lies inside a string.
std::string withEscapedSlashes(const std::string& text) {
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    for (const char c : text) {
        if (c == '/')
            out += '\\';
        out += c;
    }
    return out;
}

}  // namespace

FPItemIDStore::Record FPItemIDStore::Record::fromJson(const json::Json& v) {
    return Record{json::optional<std::string>(v, "deviceID").value_or(""),
                  json::required<std::string>(v, "driveID"),
                  json::required<std::string>(v, "driveName"),
                  json::required<std::string>(v, "path"), json::optional<bool>(v, "isDir")};
}

FPItemIDStore::FPItemIDStore() : FPItemIDStore(defaultFileURL()) {}

FPItemIDStore::FPItemIDStore(std::optional<std::filesystem::path> fileURL)
    : FPItemIDStore(Options{.file = std::move(fileURL)}) {}

FPItemIDStore::FPItemIDStore(Options options)
    : fileURL_(std::move(options.file)), gather_(options.gather), retryDelay_(options.retryDelay) {
    // Made first, so it outlives a store that lives as long as the process.
    log();
}

FPItemIDStore::~FPItemIDStore() {
    {
        std::lock_guard lock(lock_);
        stopping_ = true;
        wake_.notify_all();
    }
    if (writer_.joinable()) {
        writer_.join();
    }
}

FPItemIDStore& FPItemIDStore::shared() {
    static FPItemIDStore store;
    return store;
}

std::filesystem::path FPItemIDStore::defaultFileURL() {
    auto dir = platform::appGroupContainer() / "Library" / "Application Support" / "Brastel";
    try {
        platform::createFolders(dir);
    } catch (const std::exception& e) {
        log().error(std::string("identifier folder not created: ") + e.what());
    }
    return dir / "item-ids.json";
}

void FPItemIDStore::loadIfNeeded() {
    if (state_ == State::loaded) {
        return;
    }
    if (!fileURL_) {
        state_ = State::loaded;
        return;
    }
    std::string bytes;
    try {
        bytes = platform::readFile(*fileURL_);
    } catch (const std::system_error& e) {
        if (e.code() == std::errc::no_such_file_or_directory) {
            adopt({});
            corruptOnDisk_ = false;
            state_ = State::loaded;
            return;
        }
        // A passing failure (EIO, EACCES...) must not turn into an empty file on disk.
        if (state_ != State::unreadable) {
            log().error(std::string("identifier file not readable, not writing it: ") + e.what());
        }
        state_ = State::unreadable;
        return;
    }
    std::map<std::string, Record> decoded;
    try {
        decoded = json::decodeText<std::map<std::string, Record>>(bytes);
    } catch (const DecodingError& e) {
        log().error(std::string("identifier file does not decode, starting empty: ") + e.what());
        adopt({});
        corruptOnDisk_ = true;
        state_ = State::loaded;
        return;
    }
    for (auto& [id, rec] : decoded) {
        rec.inFile = true;
    }
    adopt({std::make_move_iterator(decoded.begin()), std::make_move_iterator(decoded.end())});
    corruptOnDisk_ = false;
    state_ = State::loaded;
}

void FPItemIDStore::adopt(std::unordered_map<std::string, Record> fromFile) {
    const bool merging = state_ == State::unreadable;
    rewriteAll_ = true;
    unwritten_.clear();
    auto pending = std::move(byID_);
    byID_ = std::move(fromFile);
    byKey_.clear();
    // Of several identifiers for one location the one that sorts first wins, whatever the order
    // in which the map is visited.
    for (const auto& [id, rec] : byID_) {
        auto [it, inserted] = byKey_.emplace(keyOf(rec), id);
        if (!inserted && id < it->second) {
            it->second = id;
        }
    }
    if (byID_.size() > byKey_.size()) {
        std::erase_if(byID_, [&](const auto& entry) {
            return byKey_.at(keyOf(entry.second)) != entry.first;
        });
    }
    if (merging) {
        // Identifiers handed out while the file could not be read stay valid where the file
        // knows nothing of their location.
        for (auto& [id, rec] : pending) {
            auto key = keyOf(rec);
            if (!byKey_.contains(key) && !byID_.contains(id)) {
                byKey_.emplace(std::move(key), id);
                byID_.emplace(id, std::move(rec));
            }
        }
    }
}

bool FPItemIDStore::moveCorruptFileAside() {
    try {
        auto target = platform::moveAsideCorrupt(*fileURL_);
        log().error("undecodable identifier file moved aside to " + target.string());
    } catch (const std::system_error& e) {
        if (e.code() != std::errc::no_such_file_or_directory) {  // gone already: nothing to keep
            log().error(std::string("undecodable identifier file kept, not writing: ") + e.what());
            return false;
        }
    }
    corruptOnDisk_ = false;
    return true;
}

void FPItemIDStore::changedLocked(std::unique_lock<std::mutex>& lock, bool waits) {
    ++changes_;
    if (!fileURL_) {
        written_ = tried_ = changes_;
        return;
    }
    if (!firstUnwritten_) {
        firstUnwritten_ = std::chrono::steady_clock::now();
    }
    if (!writer_.joinable()) {
        writer_ = std::thread([this] {
            // Nothing leaves the writer's thread; what it had not written stays in memory.
            try {
                runWriter();
            } catch (const std::exception& e) {
                log().error(std::string("the identifiers' writer ended: ") + e.what());
            } catch (...) {
                log().error("the identifiers' writer ended");
            }
        });
    }
    if (waits || gather_.count() == 0) {
        awaitTriedLocked(lock);
    } else {
        wake_.notify_one();
    }
}

void FPItemIDStore::awaitTriedLocked(std::unique_lock<std::mutex>& lock,
                                     std::optional<std::uint64_t> upTo) {
    const auto wanted = upTo.value_or(changes_);
    if (tried_ >= wanted || !writer_.joinable()) {
        return;
    }
    asked_ = std::max(asked_, wanted);
    wake_.notify_one();
    triedOne_.wait(lock, [&] { return tried_ >= wanted; });
}

void FPItemIDStore::flush() {
    std::unique_lock lock(lock_);
    awaitTriedLocked(lock);
}

void FPItemIDStore::flush(const std::string& identifier) {
    std::unique_lock lock(lock_);
    if (const auto it = byID_.find(identifier); it != byID_.end()) {
        awaitTriedLocked(lock, it->second.changedAt);
    }
}

void FPItemIDStore::runWriter() {
    std::unique_lock lock(lock_);
    for (;;) {
        wake_.wait(lock, [&] { return stopping_ || changes_ > tried_ || retryAt_; });
        if (changes_ == written_) {
            if (stopping_) {
                return;
            }
            continue;
        }
        // The window of the oldest change not yet written, or the retry's time, unless a caller
        // waits or the store ends.
        const auto due = retryAt_
                             ? *retryAt_
                             : firstUnwritten_.value_or(std::chrono::steady_clock::now()) + gather_;
        wake_.wait_until(lock, due, [&] { return stopping_ || asked_ > tried_; });
        const auto upTo = changes_;
        bool ok = false;
        if (state_ != State::loaded) {
            // The file could not be read: it is not written over. The next operation reads it
            // again, and the change after that carries these.
            retryAt_.reset();
        } else if (!corruptOnDisk_ || moveCorruptFileAside()) {
            takeUnwrittenLocked();
            firstUnwritten_.reset();
            lock.unlock();
            ok = write(image_);
            lock.lock();
            if (ok) {
                written_ = upTo;
                retryAt_.reset();
            } else {
                retryAt_ = std::chrono::steady_clock::now() + retryDelay_;
                if (!firstUnwritten_) {
                    firstUnwritten_ = std::chrono::steady_clock::now();
                }
            }
        } else {
            retryAt_ = std::chrono::steady_clock::now() + retryDelay_;
        }
        tried_ = std::max(tried_, upTo);
        triedOne_.notify_all();
        if (stopping_ && changes_ == tried_) {
            if (!ok && changes_ > written_) {
                log().error("identifiers left unwritten as the store ends");
            }
            return;
        }
    }
}

void FPItemIDStore::takeUnwrittenLocked() {
    if (rewriteAll_) {
        image_.clear();
        for (auto& [id, rec] : byID_) {
            rec.inFile = true;
            image_.emplace(id, rec);
        }
        rewriteAll_ = false;
    } else {
        for (const auto& id : unwritten_) {
            if (const auto it = byID_.find(id); it != byID_.end()) {
                it->second.inFile = true;
                image_.insert_or_assign(id, it->second);
            } else {
                image_.erase(id);
            }
        }
    }
    unwritten_.clear();
}

bool FPItemIDStore::write(const std::map<std::string, Record>& records) {
    try {
        // The text a JSON object of the records would dump (its keys sorted), written out
        // directly: building that object for every record made each write far slower than the
        // file's size asks.
        const auto quoted = [](const std::string& text) { return json::Json(text).dump(); };
        std::string text = "{";
        for (const auto& [id, rec] : records) {
            if (text.size() > 1) {
                text += ',';
            }
            text += quoted(id) + ":{";
            if (!rec.deviceID.empty()) {
                text += "\"deviceID\":" + quoted(rec.deviceID) + ",";
            }
            text +=
                "\"driveID\":" + quoted(rec.driveID) + ",\"driveName\":" + quoted(rec.driveName);
            if (rec.isDir) {
                text += std::string(",\"isDir\":") + (*rec.isDir ? "true" : "false");
            }
            text += ",\"path\":" + quoted(rec.path) + "}";
        }
        text += "}";
        platform::atomicReplace(*fileURL_, withEscapedSlashes(text));
        return true;
    } catch (const std::exception& e) {
        // The maps keep the changes; the write is tried again.
        log().error(std::string("identifier file not written, tried again later: ") + e.what());
        return false;
    }
}

bool FPItemIDStore::claimLocked(const std::string& idRef, const std::string& deviceID) {
    // A copy: the caller's id may live in the very entry of byKey_ that is replaced below.
    const std::string id = idRef;
    auto& rec = byID_.at(id);
    Key mine{deviceID, rec.driveID, rec.path};
    if (!rec.deviceID.empty() || deviceID.empty() || byKey_.contains(mine)) {
        return false;
    }
    byKey_.erase(keyOf(rec));
    rec.deviceID = deviceID;
    rec.changedAt = changes_ + 1;
    unwritten_.insert(id);
    byKey_.emplace(std::move(mine), id);
    return true;
}

std::string FPItemIDStore::identifierLocked(const std::string& deviceID, const std::string& driveID,
                                            const std::string& driveName, const std::string& path,
                                            std::optional<bool> isDir, bool& changed) {
    auto it = byKey_.find(Key{deviceID, driveID, path});
    if (it == byKey_.end()) {
        if (auto legacy = byKey_.find(Key{"", driveID, path});
            legacy != byKey_.end() && claimLocked(legacy->second, deviceID)) {
            changed = true;
            it = byKey_.find(Key{deviceID, driveID, path});
        }
    }
    if (it != byKey_.end()) {
        auto& rec = byID_.at(it->second);
        if (rec.driveName != driveName) {
            rec.driveName = driveName;  // a renamed drive keeps its identifiers
            rec.changedAt = changes_ + 1;
            unwritten_.insert(it->second);
            changed = true;
        }
        if (isDir && rec.isDir != isDir) {
            rec.isDir = isDir;
            unwritten_.insert(it->second);
            changed = true;
        }
        return it->second;
    }
    auto id = platform::randomUUIDString();
    byID_.emplace(id, Record{.deviceID = deviceID,
                             .driveID = driveID,
                             .driveName = driveName,
                             .path = path,
                             .isDir = isDir,
                             .changedAt = changes_ + 1});
    byKey_.emplace(Key{deviceID, driveID, path}, id);
    unwritten_.insert(id);
    changed = true;
    return id;
}

std::string FPItemIDStore::identifier(const std::string& deviceID, const std::string& driveID,
                                      const std::string& driveName, const std::string& path) {
    std::unique_lock lock(lock_);
    loadIfNeeded();
    bool changed = false;
    auto id = identifierLocked(deviceID, driveID, driveName, path, std::nullopt, changed);
    if (changed) {
        changedLocked(lock, false);
    }
    return id;
}

std::vector<std::string> FPItemIDStore::identifiers(const std::string& deviceID,
                                                    const std::string& driveID,
                                                    const std::string& driveName,
                                                    const std::vector<ListedChild>& children) {
    std::unique_lock lock(lock_);
    loadIfNeeded();
    bool changed = false;
    bool folderChanged = false;
    std::vector<std::string> ids;
    ids.reserve(children.size());
    for (const auto& child : children) {
        bool childChanged = false;
        ids.push_back(
            identifierLocked(deviceID, driveID, driveName, child.path, child.isDir, childChanged));
        changed = changed || childChanged;
        folderChanged = folderChanged || (childChanged && child.isDir);
    }
    if (changed) {
        // The application finds the folders it signals by their identifiers: a listing's new
        // folders are in the file before it returns. Its files wait for the next gathered write.
        changedLocked(lock, folderChanged);
    }
    return ids;
}

std::vector<FPItemLocation> FPItemIDStore::knownDirectories(const std::string& deviceID) {
    std::lock_guard lock(lock_);
    loadIfNeeded();
    std::set<std::pair<std::string, std::string>> seen;
    std::vector<FPItemLocation> out;
    auto add = [&](const Record& rec, const std::string& path) {
        if (seen.emplace(rec.driveID, path).second) {
            out.push_back({rec.driveID, rec.driveName, path});
        }
    };
    for (const auto& [id, rec] : byID_) {
        if (rec.deviceID != deviceID) {
            continue;
        }
        if (rec.isDir.value_or(false) || rec.path == "/") {
            add(rec, rec.path);
        }
        add(rec, DrivePath::parent(rec.path));
    }
    return out;
}

std::vector<FPItemIDStore::KnownChild> FPItemIDStore::children(const std::string& deviceID,
                                                               const std::string& driveID,
                                                               const std::string& parent) {
    std::lock_guard lock(lock_);
    loadIfNeeded();
    std::vector<KnownChild> out;
    for (const auto& [id, rec] : byID_) {
        if (rec.deviceID == deviceID && rec.driveID == driveID && rec.path != "/" &&
            DrivePath::parent(rec.path) == parent) {
            out.push_back({id, {rec.driveID, rec.driveName, rec.path}});
        }
    }
    return out;
}

std::optional<FPItemLocation> FPItemIDStore::resolve(const std::string& deviceID,
                                                     const std::string& identifier) {
    std::unique_lock lock(lock_);
    loadIfNeeded();
    auto it = byID_.find(identifier);
    if (it == byID_.end()) {
        return std::nullopt;
    }
    if (it->second.deviceID != deviceID) {
        if (!claimLocked(identifier, deviceID)) {
            return std::nullopt;
        }
        FPItemLocation location{it->second.driveID, it->second.driveName, it->second.path};
        changedLocked(lock, false);
        return location;
    }
    return FPItemLocation{it->second.driveID, it->second.driveName, it->second.path};
}

void FPItemIDStore::recordMove(const std::string& deviceID, const std::string& driveID,
                               const std::string& from, const std::string& to) {
    if (from == "/" || from == to) {
        return;
    }
    std::unique_lock lock(lock_);
    loadIfNeeded();
    bool changed = false;
    // A record the file holds would point at the old place until written: written before
    // returning. A record only in memory yet goes with the next write.
    bool known = false;
    // The places at or below `from` share its text as their start, so they lie together in the
    // places' order.
    std::vector<std::string> moving;
    for (auto it = byKey_.lower_bound(Key{deviceID, driveID, from});
         it != byKey_.end() && it->first.deviceID == deviceID && it->first.driveID == driveID &&
         it->first.path.starts_with(from);
         ++it) {
        if (underOrAt(it->first.path, from)) {
            moving.push_back(it->second);
        }
    }
    for (const auto& id : moving) {
        auto& rec = byID_.at(id);
        byKey_.erase(keyOf(rec));
    }
    for (const auto& id : moving) {
        auto& rec = byID_.at(id);
        rec.path = to + rec.path.substr(from.size());
        rec.changedAt = changes_ + 1;
        unwritten_.insert(id);
        known = known || rec.inFile;
        // A record that was at the new place gives way to the one moved there.
        if (auto old = byKey_.find(keyOf(rec)); old != byKey_.end()) {
            known = known || byID_.at(old->second).inFile;
            unwritten_.insert(old->second);
            byID_.erase(old->second);
            byKey_.erase(old);
        }
        byKey_.emplace(keyOf(rec), id);
        changed = true;
    }
    if (changed) {
        changedLocked(lock, known);
    }
}

void FPItemIDStore::recordDelete(const std::string& deviceID, const std::string& driveID,
                                 const std::string& path) {
    if (path == "/") {
        return;
    }
    std::unique_lock lock(lock_);
    loadIfNeeded();
    // As for a move: a record the file holds is written away before returning.
    bool known = false;
    const auto removed = std::erase_if(byID_, [&](const auto& entry) {
        const auto& rec = entry.second;
        if (rec.deviceID != deviceID || rec.driveID != driveID || !underOrAt(rec.path, path)) {
            return false;
        }
        known = known || rec.inFile;
        byKey_.erase(keyOf(rec));
        unwritten_.insert(entry.first);
        return true;
    });
    if (removed > 0) {
        changedLocked(lock, known);
    }
}

std::optional<std::string> FPItemIDStore::latestIdentifier(const std::string& deviceID,
                                                           const std::string& driveID,
                                                           const std::string& path) {
    std::unique_lock lock(lock_);
    awaitTriedLocked(lock);
    // The writer is another process: drop what this one held and take the file as it is now;
    // unless this store's changes could not be written, which leave the file older than they.
    if (written_ == changes_) {
        byID_.clear();
        byKey_.clear();
        rewriteAll_ = true;
        state_ = State::notLoaded;
    }
    loadIfNeeded();
    for (const auto& owner : {deviceID, std::string()}) {
        if (auto it = byKey_.find(Key{owner, driveID, path}); it != byKey_.end()) {
            return it->second;
        }
    }
    return std::nullopt;
}

}  // namespace tarnwick::kit
