// The defaults file: a JSON object of key to value; bytes are kept as {"data": "<base64>"} so
// that they stay apart from text.
#include "platform/Defaults.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <system_error>

#include "platform/Base64.h"
#include "platform/FileLock.h"
#include "platform/Files.h"
#include "platform/Identity.h"
#include "platform/Log.h"
#include "platform/Paths.h"
#include "platform/Text.h"
#include "platform/UniqueFd.h"

namespace tarnwick::platform {

using nlohmann::json;

namespace {

const Logger& logger() {
    static const Logger l(identity::application, "defaults");
    return l;
}

bool sameTime(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// The value as T when the JSON value is of that type (the predicate), else nothing.
template <class T>
std::optional<T> valueIf(const json* v, bool (json::*is)() const noexcept) {
    if (v == nullptr || !(v->*is)()) {
        return std::nullopt;
    }
    return v->get<T>();
}

}  // namespace

Defaults::Identity Defaults::identityOf(const struct stat& st) {
    return Identity{true, st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

bool Defaults::Identity::operator==(const Identity& other) const {
    return exists == other.exists && device == other.device && inode == other.inode &&
           size == other.size && sameTime(modified, other.modified) &&
           sameTime(changed, other.changed);
}

Defaults::Defaults(std::filesystem::path file) : file_(std::move(file)) {
    logger();  // made first, so that it outlives a static instance's last write
    writer_ = std::thread([this] { run(); });
}

Defaults::~Defaults() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    writer_.join();
}

Defaults& Defaults::standard() {
    static Defaults instance(configHome() / "Tarnwick" / "defaults.json");
    return instance;
}

Defaults::FileState Defaults::load() const {
    values_ = json::object();
    struct stat st {};
    std::string text;
    try {
        text = readFile(file_, &st);
    } catch (const std::system_error& e) {
        if (e.code() == std::errc::no_such_file_or_directory) {
            identity_ = Identity{};
            return FileState::absent;
        }
        // Not remembered: the next call tries again.
        identity_.reset();
        readError_ = e.code();
        logger().error(std::string("defaults file could not be read: ") + e.what());
        return FileState::unreadable;
    }
    identity_ = identityOf(st);
    if (text.empty()) {
        return FileState::absent;
    }
    json parsed = json::parse(text, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) {
        logger().error("defaults file " + file_.string() +
                       " is not valid; it reads as empty and is moved aside at the next change");
        return FileState::corrupt;
    }
    values_ = std::move(parsed);
    return FileState::good;
}

void Defaults::refreshIfChanged() const {
    if (identity_) {
        struct stat st {};
        Identity now;
        if (::stat(file_.c_str(), &st) == 0) {
            now = identityOf(st);
        } else if (errno != ENOENT) {
            identity_.reset();
        }
        if (identity_ && now == *identity_) {
            return;
        }
    }
    state_ = load();
}

const json* Defaults::lookup(const std::string& key) const {
    for (auto it = queue_.rbegin(); it != queue_.rend(); ++it) {
        if (it->key == key) {
            return it->value ? &*it->value : nullptr;
        }
    }
    refreshIfChanged();
    auto it = values_.find(key);
    return it == values_.end() ? nullptr : &*it;
}

std::optional<bool> Defaults::getBool(const std::string& key) const {
    std::lock_guard lock(mutex_);
    return valueIf<bool>(lookup(key), &json::is_boolean);
}

std::optional<std::int64_t> Defaults::getInteger(const std::string& key) const {
    std::lock_guard lock(mutex_);
    const json* v = lookup(key);
    if (v == nullptr) {
        return std::nullopt;
    }
    if (v->is_number_unsigned()) {
        auto u = v->get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return std::nullopt;
        }
        return static_cast<std::int64_t>(u);
    }
    if (v->is_number_integer()) {
        return v->get<std::int64_t>();
    }
    return std::nullopt;
}

std::optional<double> Defaults::getDouble(const std::string& key) const {
    std::lock_guard lock(mutex_);
    return valueIf<double>(lookup(key), &json::is_number_float);
}

std::optional<std::string> Defaults::getString(const std::string& key) const {
    std::lock_guard lock(mutex_);
    return valueIf<std::string>(lookup(key), &json::is_string);
}

std::optional<std::string> Defaults::getData(const std::string& key) const {
    std::lock_guard lock(mutex_);
    const json* v = lookup(key);
    if (v == nullptr || !v->is_object() || v->size() != 1) {
        return std::nullopt;
    }
    auto it = v->find("data");
    if (it == v->end() || !it->is_string()) {
        return std::nullopt;
    }
    return base64Decode(it->get_ref<const std::string&>());
}

bool Defaults::contains(const std::string& key) const {
    std::lock_guard lock(mutex_);
    return lookup(key) != nullptr;
}

void Defaults::moveAside() const {
    try {
        auto target = moveAsideCorrupt(file_);
        logger().error("defaults file " + file_.string() + " was not valid; moved aside to " +
                       target.string());
    } catch (const std::system_error& e) {
        throw std::system_error(e.code(), "move aside invalid defaults file " + file_.string());
    }
}

// The writer:
//   1. takes every change queued so far (they stay queued, so getters keep reading them);
//   2. under the file lock (no object lock held: a getter never waits for another process),
//      re-reads the file and applies the changes in order to a copy; nothing changed: done;
//   3. replaces the file atomically (an invalid one is moved aside first);
//   4. keeps the copy as the file's values, then takes the changes off the queue and tells the
//      setters that wait.
void Defaults::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) {
            return;  // stopping, and everything queued has been written
        }
        const std::vector<Change> batch(queue_.begin(), queue_.end());
        lock.unlock();
        std::exception_ptr failure;
        try {
            write(batch);
        } catch (...) {
            failure = std::current_exception();
        }
        lock.lock();
        for (std::size_t i = 0; i < batch.size(); ++i) {
            auto& change = queue_.front();
            if (change.done) {
                failure ? change.done->set_exception(failure) : change.done->set_value();
            } else if (failure) {
                try {
                    std::rethrow_exception(failure);
                } catch (const std::exception& e) {
                    logger().error("could not save " + change.key + ": " + e.what());
                } catch (...) {
                    logger().error("could not save " + change.key);
                }
            }
            queue_.pop_front();
            ++done_;
        }
        written_.notify_all();
    }
}

void Defaults::write(const std::vector<Change>& changes) {
    createFolders(file_.parent_path());
    // One read-change-write at a time across processes, under a lock file beside the file.
    const FileLock fileLock = FileLock::acquire(file_.string() + ".lock");
    json next;
    bool corrupt = false;
    {
        std::lock_guard lock(mutex_);
        // Always re-read under the lock: another writer may have changed the file within the
        // same time stamp, and its keys must survive this write.
        state_ = load();
        if (state_ == FileState::unreadable) {
            // Writing now would replace settings that merely could not be read.
            throw std::system_error(readError_, "read " + file_.string());
        }
        next = values_;
        corrupt = state_ == FileState::corrupt;
    }
    bool changed = false;
    for (const auto& change : changes) {
        if (change.value) {
            next[change.key] = *change.value;
            changed = true;
        } else {
            changed = next.erase(change.key) > 0 || changed;
        }
    }
    if (!changed) {
        return;
    }
    const std::string text = next.dump(2) + "\n";  // UTF-8 was checked when queued
    if (corrupt) {
        moveAside();
    }
    atomicReplace(file_, text);
    std::lock_guard lock(mutex_);
    values_ = std::move(next);
    state_ = FileState::good;
    struct stat st {};
    if (::stat(file_.c_str(), &st) == 0) {
        identity_ = identityOf(st);
    } else {
        identity_.reset();
    }
}

void Defaults::enqueue(Change change) {
    if (!isValidUTF8(change.key) || (change.value && change.value->is_string() &&
                                     !isValidUTF8(change.value->get_ref<const std::string&>()))) {
        throw std::invalid_argument("defaults: a key or text value is not valid UTF-8");
    }
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(change));
        ++queued_;
    }
    wake_.notify_one();
}

void Defaults::writeNow(const std::string& key, std::optional<json> value) {
    auto done = std::make_shared<std::promise<void>>();
    auto written = done->get_future();
    enqueue({key, std::move(value), std::move(done)});
    written.get();
}

void Defaults::flush() {
    std::unique_lock lock(mutex_);
    const std::uint64_t target = queued_;
    written_.wait(lock, [&] { return done_ >= target; });
}

void Defaults::setBool(const std::string& key, bool value) {
    writeNow(key, value);
}

void Defaults::setInteger(const std::string& key, std::int64_t value) {
    writeNow(key, value);
}

void Defaults::setDouble(const std::string& key, double value) {
    if (!std::isfinite(value)) {
        // JSON has no spelling for these; they would come back as null.
        throw std::invalid_argument("defaults: " + key + " must be a finite number");
    }
    writeNow(key, value);
}

void Defaults::setString(const std::string& key, const std::string& value) {
    writeNow(key, value);
}

void Defaults::setData(const std::string& key, const std::string& bytes) {
    writeNow(key, json{{"data", base64Encode(bytes)}});
}

void Defaults::remove(const std::string& key) {
    writeNow(key, std::nullopt);
}

void Defaults::setBoolLater(const std::string& key, bool value) {
    enqueue({key, value, nullptr});
}

void Defaults::setIntegerLater(const std::string& key, std::int64_t value) {
    enqueue({key, value, nullptr});
}

void Defaults::setStringLater(const std::string& key, const std::string& value) {
    enqueue({key, value, nullptr});
}

void Defaults::removeLater(const std::string& key) {
    enqueue({key, std::nullopt, nullptr});
}

}  // namespace tarnwick::platform
