// The pieces the parts of DomainFileSystem share (its Domain*.cpp files): an answer awaited,
// the writes' log, a local copy and a send chain.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "brastel/DomainFileSystem.h"
#include "brastel/Fuse.h"
#include "platform/Log.h"

namespace tarnwick::brastel {
namespace domainfs {

using fileprovider::FileProviderError;
using fileprovider::ItemPtr;

// An answer the extension gives from any thread, awaited by one kernel request.
template <typename T>
class Pending {
public:
    // False when the waiter has given up already (the answer is the caller's to dispose of).
    bool complete(T value) {
        std::lock_guard lock(mutex_);
        if (abandoned_ || value_) {
            return false;
        }
        value_ = std::move(value);
        changed_.notify_all();
        return true;
    }

    // The answer; none when the time-out passed first (the work is cancelled then).
    std::optional<T> wait(Request& request, std::chrono::milliseconds timeout,
                          const std::function<void()>& cancel) {
        request.onInterrupt(cancel);
        std::unique_lock lock(mutex_);
        if (changed_.wait_for(lock, timeout, [&] { return value_.has_value(); })) {
            return std::move(value_);
        }
        abandoned_ = true;
        lock.unlock();
        cancel();
        return std::nullopt;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<T> value_;
    bool abandoned_ = false;
};

// The log of the writes through the mount.
const platform::Logger& log();

// The time now, in milliseconds since the epoch.
std::int64_t nowMs();

// Identifiers of items made through the mount until the device answers: no identifier the
// extension makes starts so.
constexpr std::string_view madeHerePrefix = "made-here:";

// What a file made through the mount may do, as the device's files may.
constexpr std::uint32_t madeHereCapabilities =
    fileprovider::Capability::allowsReading | fileprovider::Capability::allowsWriting |
    fileprovider::Capability::allowsReparenting | fileprovider::Capability::allowsRenaming |
    fileprovider::Capability::allowsDeleting;

}  // namespace domainfs

// A file's bytes written through the mount and not yet all on the device.
struct DomainFileSystem::LocalFile {
    std::string key;  // the journal key of the file's entries
    int fd = -1;      // the newest copy: the working copy while `working`, else the last committed
    std::filesystem::path path;
    bool working = false;  // the copy at fd is not committed
    bool changed = false;  // it differs from the last commit
    bool unlinked = false;
    int handles = 0;
    std::uint64_t lastSerial = 0;     // the newest committed entry
    std::filesystem::path committed;  // its contents, until the journal has sent them
    fileprovider::ItemVersion base;
    // What the table showed of the file before it was written here.
    std::int64_t shownSize = 0;
    std::int64_t shownModificationMs = 0;
};

// What the last send of a file made of it: the next entry written against the same base is
// written against the result instead (it was made before the device answered).
struct DomainFileSystem::SendChain {
    fileprovider::ItemIdentifier identifier;
    fileprovider::ItemVersion base;
    fileprovider::ItemVersion result;
};

}  // namespace tarnwick::brastel
