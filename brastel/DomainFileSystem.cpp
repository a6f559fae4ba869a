// One domain's file system: its start and its end, statfs, and the pieces its parts share. Its
// requests are answered in DomainLookup, DomainRead, DomainWrite and DomainNamespace, its writes
// sent in DomainSend, the device's changes taken in DomainChanges.
#include "brastel/DomainFileSystem.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "brastel/DomainFileSystemParts.h"
#include "platform/Identity.h"

namespace tarnwick::brastel {
namespace domainfs {

const platform::Logger& log() {
    static const platform::Logger logger(platform::identity::application, "brastel.writes");
    return logger;
}

std::int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace domainfs

using namespace domainfs;

namespace {

using ReplicatedSpace = fileprovider::ReplicatedExtension::Space;

}  // namespace

DomainFileSystem::DomainFileSystem(std::shared_ptr<fileprovider::ReplicatedExtension> extension,
                                   ContentCache& cache, Options options)
    : extension_(std::move(extension)), cache_(cache), options_(std::move(options)) {
    if (!options_.journalFolder.empty()) {
        journal_ =
            std::make_unique<WriteJournal>(WriteJournal::Options{.folder = options_.journalFolder,
                                                                 .retryDelay = options_.retryDelay,
                                                                 .senders = options_.senders});
        journal_->start(
            [this](const JournalEntry& entry, int& errnoValue) { return send(entry, errnoValue); },
            [this](const JournalEntry& entry) { retire(entry); });
    }
}

DomainFileSystem::~DomainFileSystem() {
    {
        std::lock_guard lock(sendMutex_);
        stopping_ = true;
        for (const auto& [id, cancel] : cancelSends_) {
            cancel();
        }
    }
    if (journal_) {
        journal_->stop();
        keepOpenCopies();
    }
    {
        // Their completions use this file system: each is awaited.
        std::unique_lock lock(fetchMutex_);
        auto running = fetches_;
        lock.unlock();
        for (auto& [identifier, fetch] : running) {
            fetch->cancel();
        }
        lock.lock();
        fetchEnded_.wait(lock, [this] { return fetchesRunning_ == 0; });
    }
    std::lock_guard lock(mutex_);
    for (auto& [handle, file] : open_) {
        if (file.fd >= 0) {
            ::close(file.fd);
        }
    }
    for (auto& [inode, local] : local_) {
        if (local->fd >= 0) {
            ::close(local->fd);
        }
    }
}

int DomainFileSystem::statfs(Request&, Inode, Space& out) {
    // What a device that tells nothing answers: room enough that a copy never stops before it
    // starts (the device refuses what it cannot take, as a full disk does).
    constexpr std::uint64_t plenty = std::uint64_t{1} << 50;
    const auto now = std::chrono::steady_clock::now();
    bool ask = false;
    {
        std::lock_guard lock(space_->mutex);
        out = space_->told.value_or(Space{.totalBytes = plenty, .freeBytes = plenty});
        if (!space_->asking &&
            (!space_->asked || now - *space_->asked >= std::chrono::minutes(1))) {
            space_->asking = true;
            space_->asked = now;
            ask = true;
        }
    }
    if (ask) {
        // The answer may come at once, on this thread: no lock is held here. A call that
        // throws is asked again at the next statfs.
        try {
            extension_->space([figure = space_](std::optional<ReplicatedSpace> told,
                                                std::optional<FileProviderError>) {
                std::lock_guard lock(figure->mutex);
                figure->asking = false;
                if (told && told->totalBytes > 0) {
                    figure->told =
                        Space{.totalBytes = static_cast<std::uint64_t>(told->totalBytes),
                              .freeBytes = static_cast<std::uint64_t>(
                                  std::clamp<std::int64_t>(told->freeBytes, 0, told->totalBytes))};
                }
            });
        } catch (const std::exception& e) {
            log().notice(std::string("The device's space could not be asked for: ") + e.what());
            std::lock_guard lock(space_->mutex);
            space_->asking = false;
        }
    }
    return 0;
}

}  // namespace tarnwick::brastel
