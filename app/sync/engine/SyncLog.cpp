// The log writer's queue and thread, line stamping, trimming, merged reading and pruning.
#include "app/sync/engine/SyncLog.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <system_error>
#include <vector>

#include "app/sync/engine/SyncSettings.h"
#include "platform/Defaults.h"
#include "platform/FileIO.h"
#include "platform/Files.h"
#include "platform/Paths.h"
#include "platform/Text.h"
#include "platform/UniqueFd.h"

namespace tarnwick::app {
namespace fs = std::filesystem;

namespace {

constexpr std::int64_t defaultLimit = 2'000'000;
// 16 times the limit must fit a signed 64-bit integer; the preferences store at most 50.
constexpr std::int64_t largestMaxMB = 500'000'000'000;

// Local time in a fixed width of 19 characters, largest unit first, so comparing stamps as text
// orders them by time. readMerged relies on both the width and the order. localtime_r fills a
// local struct because append may be called from several threads.
std::string stampNow() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

// No value means the file could not be read, which stays distinct from an empty file.
std::optional<std::string> readBytes(const fs::path& file) {
    try {
        return platform::readFile(file);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

struct LogFile {
    fs::path path;
    std::int64_t size = 0;
    fs::file_time_type modified = fs::file_time_type::min();
};

// No value means the folder could not be opened; an empty list means it holds no logs. An error
// while stepping through the folder throws instead, and run() swallows it when this is called from
// queued work.
std::optional<std::vector<LogFile>> listLogs(const fs::path& folder) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) {
        return std::nullopt;
    }
    std::vector<LogFile> out;
    for (const auto& entry : it) {
        if (entry.path().extension() != ".log") {
            continue;
        }
        LogFile f{entry.path()};
        // A file that vanishes or cannot be examined stays in the list with size 0 or the earliest
        // time, which places it among the oldest when pruneLogs sorts.
        std::error_code e;
        const auto size = entry.file_size(e);
        f.size = e ? 0 : static_cast<std::int64_t>(size);
        const auto time = entry.last_write_time(e);
        f.modified = e ? fs::file_time_type::min() : time;
        out.push_back(f);
    }
    return out;
}

}  // namespace

// Keeps one entry on one line, which trim and readMerged depend on when they split at line feeds.
// Backslashes already in the text are left as they are, so the result cannot be turned back
// reliably.
std::string escapeLineBreaks(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else {
            out += c;
        }
    }
    return out;
}

SyncLog& SyncLog::shared() {
    static SyncLog log{Options{}};
    return log;
}

SyncLog::SyncLog(Options options)
    : jobsDir_(options.folder.empty() ? platform::logsDir() / "Tarnwick" / "jobs" : options.folder),
      defaults_(options.defaults ? options.defaults : &platform::Defaults::standard()) {
    try {
        platform::createFolders(jobsDir_, 0700);
    } catch (const std::exception&) {
        // Later writes then fail quietly; the runs go on without their logs.
    }
    // Started last, when the members are built and the folder has been attempted, since the thread
    // uses them at once.
    writer_ = std::thread([this] { run(); });
}

SyncLog::~SyncLog() {
    {
        // Set under the mutex so that the writer cannot miss it between testing its condition and
        // going to sleep.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    writer_.join();
}

fs::path SyncLog::fileOf(const std::optional<std::string>& jobID) const {
    if (!jobID || jobID->empty()) {
        return jobsDir_ / (std::string(appKey) + ".log");
    }
    if (!platform::isUUIDText(*jobID)) {
        return {};  // a path is built from a UUID only
    }
    // Upper case gives one file per job however the id is spelled, and lets retired_ and pruneLogs
    // compare names directly.
    std::string upper = *jobID;
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return jobsDir_ / (upper + ".log");
}

// The only way onto the writer thread. Notifying after the lock is released spares the writer from
// waking only to wait for the mutex.
void SyncLog::post(std::function<void()> work) {
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(work));
    }
    wake_.notify_one();
}

void SyncLog::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        // The wait ends only on stopping_ or a filled queue, so an empty queue here means
        // stopping.
        if (queue_.empty()) {
            return;  // stopping, and everything queued has been written
        }
        auto work = std::move(queue_.front());
        queue_.pop_front();
        // Set before the lock is released: the item has already left the queue, and without the
        // flag waitIdle would return while the last write is still going on.
        busy_ = true;
        // The work runs unlocked so that callers can go on queueing, and because append's work
        // takes this same mutex and would deadlock.
        lock.unlock();
        try {
            work();
        } catch (const std::exception&) {
            // A log write never fails toward anyone.
        }
        lock.lock();
        busy_ = false;
        if (queue_.empty()) {
            idle_.notify_all();
        }
    }
}

// Lines queued by other threads during the wait are waited for too. Never call this from queued
// work: busy_ stays true until that work returns.
void SyncLog::waitIdle() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return queue_.empty() && !busy_; });
}

void SyncLog::append(const std::string& text, const std::optional<std::string>& jobID) {
    const fs::path file = fileOf(jobID);
    if (file.empty()) {
        return;
    }
    // Stamped on the caller's thread, so the line shows when the event happened, not when the
    // writer got to it.
    std::string line = stampNow() + "  " + escapeLineBreaks(text) + "\n";
    post([this, file, line = std::move(line)] {
        {
            // Checked here, on the writer: a line a run sends while its job is deleted never
            // comes after the removal.
            std::lock_guard lock(mutex_);
            if (retired_.count(file)) {
                return;
            }
        }
        // Opened anew for each line because trim, clear and deleteLog replace or remove the file
        // by name, and an older descriptor would write into the detached one. O_NOFOLLOW makes the
        // open fail when the log's name is a symbolic link.
        platform::UniqueFd fd(
            ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (!fd) {
            return;
        }
        try {
            platform::writeAll(fd.get(), line);
        } catch (const std::system_error&) {
            return;  // A log line that cannot be written is dropped, not reported.
        }
        fd.reset();
        trim(file, line);
    });
}

// Trim: past the limit, keep the last half of the limit from a line start on. Valid UTF-8 keeps
// that many user-perceived characters; other bytes are cut by bytes, so a log that is not UTF-8
// still stays bounded. When that half holds no line start (a torn log, or one line longer than
// it), the line just written is kept on its own.
void SyncLog::trim(const fs::path& file, const std::string& newest) {
    std::error_code ec;
    const auto size = fs::file_size(file, ec);
    const std::int64_t limit = maxLogBytes();
    // A file exactly at the limit is left alone.
    if (ec || static_cast<std::int64_t>(size) <= limit) {
        return;
    }
    const auto bytes = readBytes(file);
    if (!bytes) {
        return;
    }
    // Cutting to half instead of to the limit leaves room, so the file is not rewritten on every
    // append: a limit of 2,000,000 keeps about 1,000,000.
    const auto keep = static_cast<std::size_t>(limit / 2);
    std::string tail = platform::isValidUTF8(*bytes)
                           ? platform::graphemeSuffix(*bytes, keep)
                           : bytes->substr(bytes->size() > keep ? bytes->size() - keep : 0);
    const auto lineFeed = tail.find('\n');
    // The cut usually lands inside a line, so everything up to the first line feed goes:
    // "ee\nfff\n" becomes "fff\n". A line feed at the very end does not count, as nothing would be
    // left after it.
    if (lineFeed != std::string::npos && lineFeed + 1 < tail.size()) {
        tail = tail.substr(lineFeed + 1);
    } else if (bytes->ends_with(newest)) {
        tail = newest;
    } else {
        return;  // the file changed under the writer; the next append trims it
    }
    try {
        // A failed replacement is ignored; the file stays too long and the next append tries
        // again.
        platform::atomicReplace(file, tail);
    } catch (const std::exception&) {
    }
}

std::int64_t SyncLog::maxLogBytes() const {
    const auto mb = defaults_->getInteger(syncSettings::logMaxMBKey);
    if (!mb) {
        return defaultLimit;
    }
    // Zero and negative settings count as 1, giving 1,000,000 bytes. At the upper bound the result
    // is 5e17, and 16 times that, 8e18, stays below the signed 64-bit maximum of about 9.2e18.
    return std::clamp<std::int64_t>(*mb, 1, largestMaxMB) * 1'000'000;
}

// Reads what is on disk now; lines still queued are not included unless waitIdle is called first.
std::string SyncLog::read(const std::optional<std::string>& jobID) const {
    const auto bytes = readBytes(fileOf(jobID));
    return bytes && platform::isValidUTF8(*bytes) ? *bytes : std::string();
}

std::string SyncLog::readMerged(const std::map<std::string, std::string>& names,
                                std::size_t maxCharsPerFile) const {
    struct Entry {
        std::string key;
        std::string line;
    };
    std::vector<Entry> entries;
    auto collect = [&](const std::optional<std::string>& jobID, const std::string& label) {
        std::string text = read(jobID);
        if (text.empty()) {
            return;
        }
        text = platform::graphemeSuffix(text, maxCharsPerFile);
        std::size_t start = 0;
        // With a final line feed the last pass starts at the end of the text, finds an empty line,
        // skips it and moves past the end, which stops the loop.
        while (start <= text.size()) {
            auto end = text.find('\n', start);
            if (end == std::string::npos) {
                end = text.size();
            }
            const std::string line = text.substr(start, end - start);
            if (!line.empty()) {
                // The first 19 characters are the stamp from stampNow. A shorter line gets an
                // empty key and sorts to the front.
                std::string key =
                    platform::graphemeCount(line) >= 19 ? platform::graphemePrefix(line, 19) : "";
                entries.push_back({std::move(key), "[" + label + "]  " + line});
            }
            start = end + 1;
        }
    };
    collect(std::nullopt, appKey);
    for (const auto& [id, name] : names) {
        collect(id, name);
    }
    // Must be stable: stamps are exact only to the second, and lines sharing one keep their order
    // within a file, with the general log first and the jobs after it in id order.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry& a, const Entry& b) { return a.key < b.key; });
    std::string out;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        out += (i ? "\n" : "") + entries[i].line;
    }
    return out;
}

void SyncLog::clear(const std::optional<std::string>& jobID) {
    const fs::path file = fileOf(jobID);
    if (file.empty()) {
        return;
    }
    // Queued like the appends, so it also wipes lines posted before the call and leaves later
    // ones.
    post([file] { platform::atomicReplace(file, ""); });
}

void SyncLog::deleteLog(const std::optional<std::string>& jobID) {
    const fs::path file = fileOf(jobID);
    if (file.empty()) {
        return;
    }
    // A later append creates the file again; retire is what keeps it away.
    post([file] {
        std::error_code ec;
        fs::remove(file, ec);
    });
}

void SyncLog::retire(const std::string& jobID) {
    const fs::path file = fileOf(jobID);
    // An empty id names the general log, which must not be retired.
    if (file.empty() || file == fileOf(std::nullopt)) {
        return;
    }
    {
        // Marked before the removal is queued, so lines already waiting in the queue are dropped
        // as well. Nothing takes a path out of the set again, so the id stays retired for the life
        // of this object.
        std::lock_guard lock(mutex_);
        retired_.insert(file);
    }
    deleteLog(jobID);
}

void SyncLog::pruneLogs(const std::set<std::string>& keeping) {
    std::set<std::string> keep;
    for (const auto& id : keeping) {
        if (platform::isUUIDText(id)) {
            // Going through fileOf gives the upper-case name used on disk, so ids passed in lower
            // case still protect their logs.
            keep.insert(fileOf(id).stem().string());
        }
    }
    keep.insert(appKey);
    post([this, keep] {
        const auto first = listLogs(jobsDir_);
        if (!first) {
            return;
        }
        for (const auto& f : *first) {
            const std::string stem = f.path.stem().string();
            // Only names that are UUIDs are removed in this pass; other ".log" files stay.
            if (stem == appKey || !platform::isUUIDText(stem) || keep.count(stem)) {
                continue;
            }
            std::error_code ec;
            fs::remove(f.path, ec);
        }
        // Listed again so that the files just removed do not count towards the total. `keeping`
        // has no say from here on: the log of an existing job can go too if it is among the
        // oldest.
        auto candidates = listLogs(jobsDir_);
        if (!candidates) {
            return;
        }
        std::erase_if(*candidates, [](const LogFile& f) {
            return f.path.filename() == std::string(appKey) + ".log";
        });
        std::int64_t total = 0;
        for (const auto& f : *candidates) {
            total += f.size;
        }
        // With the default limit the cap is 32,000,000 bytes. Three logs of 15,000,000 exceed it;
        // removing the oldest leaves 30,000,000 and the loop below stops.
        if (total <= 16 * maxLogBytes()) {
            return;
        }
        std::stable_sort(
            candidates->begin(), candidates->end(),
            [](const LogFile& a, const LogFile& b) { return a.modified < b.modified; });
        for (const auto& f : *candidates) {
            if (total <= 16 * maxLogBytes()) {
                break;
            }
            total -= f.size;
            std::error_code ec;
            fs::remove(f.path, ec);
        }
    });
}

}  // namespace tarnwick::app
