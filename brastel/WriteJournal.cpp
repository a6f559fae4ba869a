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
#include <system_error>

#include "platform/Files.h"
#include "platform/Identity.h"
#include "platform/Log.h"
#include "platform/Paths.h"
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

nlohmann::json toJson(const JournalEntry& e) {
    return {{"serial", e.serial},
            {"kind", e.kind == JournalEntry::Kind::create ? "create" : "modify"},
            {"key", e.key},
            {"identifier", e.identifier},
            {"parent", e.parent},
            {"name", e.name},
            {"drive", e.drive},
            {"path", e.path},
            {"baseContent", e.base.contentVersion},
            {"baseMetadata", e.base.metadataVersion},
            {"contents", e.contents.filename().string()}};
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
    e.kind = j.at("kind").get<std::string>() == "create" ? JournalEntry::Kind::create
                                                         : JournalEntry::Kind::modify;
    e.key = j.at("key").get<std::string>();
    e.identifier = j.at("identifier").get<std::string>();
    e.parent = j.at("parent").get<std::string>();
    e.name = j.at("name").get<std::string>();
    e.drive = j.value("drive", std::string());
    e.path = j.value("path", std::string());
    e.base = {j.at("baseContent").get<std::string>(), j.at("baseMetadata").get<std::string>()};
    const std::filesystem::path contents = j.at("contents").get<std::string>();
    // Only a file of the journal's own folder.
    if (contents.has_parent_path() || !contents.string().ends_with(contentsSuffix)) {
        throw nlohmann::json::other_error::create(501, "contents outside the journal", &j);
    }
    e.contents = folder / contents;
    e.replayed = true;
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
            if (!std::filesystem::exists(entry.contents)) {
                log().error("A journal record whose contents are gone is dropped");
                std::filesystem::remove(path);
                continue;
            }
            named.insert(entry.contents);
            nextSerial_ = std::max(nextSerial_, entry.serial + 1);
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
}

WriteJournal::~WriteJournal() {
    stop();
}

std::filesystem::path WriteJournal::newContentsFile() {
    const auto path =
        options_.folder / (platform::randomUUIDString() + std::string(contentsSuffix));
    platform::UniqueFd fd(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
        throw std::system_error(errno, std::generic_category(), "journal contents");
    }
    return path;
}

std::uint64_t WriteJournal::commit(JournalEntry entry) {
    {
        platform::UniqueFd fd(::open(entry.contents.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd || ::fdatasync(fd.get()) != 0) {
            throw std::system_error(errno, std::generic_category(), "journal contents");
        }
    }
    std::lock_guard lock(mutex_);
    entry.serial = nextSerial_++;
    entry.replayed = false;
    platform::atomicReplace(options_.folder / recordName(entry.serial), toJson(entry).dump(), 0600);
    const auto serial = entry.serial;
    queue_.push_back(std::move(entry));
    changed_.notify_all();
    return serial;
}

void WriteJournal::start(Sender sender, Retired retired) {
    std::lock_guard lock(mutex_);
    if (thread_.joinable()) {
        return;
    }
    sender_ = std::move(sender);
    retired_ = std::move(retired);
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

void WriteJournal::stop() {
    if (thread_.joinable()) {
        thread_.request_stop();
        changed_.notify_all();
        thread_.join();
    }
}

bool WriteJournal::hasQueued(const std::string& key) const {
    std::lock_guard lock(mutex_);
    return std::ranges::any_of(queue_, [&](const JournalEntry& e) { return e.key == key; });
}

void WriteJournal::rebaseQueued(const JournalEntry& sent,
                                const fileprovider::ItemIdentifier& identifier,
                                const fileprovider::ItemVersion& answered) {
    std::lock_guard lock(mutex_);
    for (auto& e : queue_) {
        const bool before = e.kind == JournalEntry::Kind::create ||
                            (e.kind == JournalEntry::Kind::modify && e.base == sent.base);
        if (e.key != sent.key || e.serial <= sent.serial || !before) {
            continue;
        }
        e.kind = JournalEntry::Kind::modify;
        e.identifier = identifier;
        e.base = answered;
        try {
            platform::atomicReplace(options_.folder / recordName(e.serial), toJson(e).dump(), 0600);
        } catch (const std::exception& error) {
            // Sent right in this run all the same; read back after a crash, its bytes would
            // land beside the file as a conflicted copy.
            log().error(std::string("A journal record could not take the device's new version: ") +
                        error.what());
        }
    }
}

void WriteJournal::finish(const JournalEntry& entry, int errnoValue) {
    std::error_code ignored;
    std::filesystem::remove(options_.folder / recordName(entry.serial), ignored);
    // The sender may have moved the contents into the content cache already.
    std::filesystem::remove(entry.contents, ignored);
    {
        std::lock_guard lock(mutex_);
        std::erase_if(queue_, [&](const JournalEntry& e) { return e.serial == entry.serial; });
        outcomes_[entry.serial] = errnoValue;
        // Waiters look up recent outcomes only; an old serial counts as finished.
        while (outcomes_.size() > 4096) {
            outcomes_.erase(outcomes_.begin());
        }
        changed_.notify_all();
    }
    // Only now: what the host keeps of the entry tells its waiters which entry to wait for, so
    // it must outlast the entry here.
    if (retired_) {
        retired_(entry);
    }
}

void WriteJournal::run(std::stop_token stop) {
    using Clock = std::chrono::steady_clock;
    // The files whose last send is to be tried again, and when: their entries wait, in their
    // order, while those of every other file go on.
    std::map<std::string, Clock::time_point> held;
    for (;;) {
        JournalEntry entry;
        bool superseded = false;
        {
            std::unique_lock lock(mutex_);
            const auto sendable = [&] {
                return std::ranges::find_if(
                    queue_, [&](const JournalEntry& e) { return !held.contains(e.key); });
            };
            for (;;) {
                std::erase_if(held,
                              [now = Clock::now()](const auto& h) { return h.second <= now; });
                if (sendable() != queue_.end()) {
                    break;
                }
                const auto ready = [&] { return sendable() != queue_.end(); };
                if (held.empty()) {
                    changed_.wait(lock, stop, ready);
                } else {
                    const auto next =
                        std::ranges::min_element(held, {}, [](const auto& h) { return h.second; });
                    changed_.wait_until(lock, stop, next->second, ready);
                }
                if (stop.stop_requested()) {
                    return;
                }
            }
            const auto next = sendable();
            entry = *next;
            superseded = std::any_of(next + 1, queue_.end(),
                                     [&](const JournalEntry& e) { return e.key == entry.key; });
        }
        if (superseded) {
            // A later entry of the same file carries these bytes' successor, and for a file
            // made here the creation too.
            finish(entry, 0);
            continue;
        }
        int errnoValue = 0;
        const auto outcome = sender_(entry, errnoValue);
        if (outcome == SendOutcome::retryLater) {
            held[entry.key] = Clock::now() + options_.retryDelay;
            continue;
        }
        finish(entry, errnoValue);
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
