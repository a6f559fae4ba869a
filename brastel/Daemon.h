// brastel's host: the registered domains, a mount for each, and the D-Bus service that adds,
// removes, lists and signals them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/FileLock.h"
#include "platform/fileprovider/DBusFileProvider.h"
#include "platform/fileprovider/ReplicatedExtension.h"

namespace tarnwick::brastel {

// Makes the extension that serves a domain; throws FileProviderException when it cannot.
using ExtensionFactory =
    std::function<std::shared_ptr<fileprovider::ReplicatedExtension>(const fileprovider::Domain&)>;

struct DaemonOptions {
    std::chrono::milliseconds requestTimeout{std::chrono::seconds(30)};
    std::int64_t cacheLimitBytes = std::int64_t{4} << 30;
    // The free space each content cache leaves its disk (ContentCache::Options::reserveBytes).
    std::int64_t cacheReserveBytes = std::int64_t{1} << 30;
    // The time between two passes over the working set when nothing is signalled.
    std::chrono::milliseconds workingSetInterval{std::chrono::minutes(1)};
    // How long new item identifiers gather before one write of item-ids.json carries them
    // (kept by the caller of runDaemon, whose store the extensions share).
    std::chrono::milliseconds identifierGather{1000};
    // DomainFileSystem::Options::keepIdentifier of every mount.
    std::function<void(const std::string&)> keepIdentifier;
};

class Daemon : public fileprovider::FileProviderHost {
public:
    Daemon(ExtensionFactory factory, DaemonOptions options);
    // Unmounts every domain.
    ~Daemon() override;

    // Takes the user's brastel lock, clears stale mounts, then mounts every registered domain
    // (one that fails is logged and stays registered). Throws std::runtime_error, having changed
    // nothing, when another brastel of the user holds the lock (one of another login session,
    // whose bus does not show its name).
    void start();

    // Mounts the domain, then registers it. A domain registered already keeps its mount.
    void addDomain(const fileprovider::Domain& domain) override;
    // Unmounts and unregisters; an unknown identifier is noSuchItem.
    void removeDomain(const std::string& identifier) override;
    std::vector<fileprovider::Domain> getDomains() override;
    void signalEnumerator(const std::string& domainIdentifier,
                          const fileprovider::ItemIdentifier& container) override;

    struct Mount;

private:
    std::unique_ptr<Mount> mount(const fileprovider::Domain& domain);

    ExtensionFactory factory_;
    DaemonOptions options_;
    // Held from start() on: the mounts, the content cache and the journals are this process's.
    std::optional<platform::FileLock> lock_;
    std::mutex mutex_;
    std::vector<fileprovider::Domain> domains_;
    std::map<std::string, std::unique_ptr<Mount>> mounts_;
};

// The options of the command line: "--request-timeout-ms N", "--cache-limit BYTES",
// "--cache-reserve BYTES" and "--identifier-gather-ms N" (all for tests and measurements; D-Bus
// activation and autostart pass none). Every option takes one value; unknown ones are left to the
// caller. Throws std::invalid_argument for a value that is not a positive number (the reserve may
// be 0).
DaemonOptions daemonOptionsFromArguments(int argc, char** argv);

// The process: a Daemon on the session bus until SIGTERM or SIGINT. Prints "ready" on a line
// of its own to standard output once the bus name is owned. Answers the exit status.
int runDaemon(ExtensionFactory factory, DaemonOptions options);

}  // namespace tarnwick::brastel
