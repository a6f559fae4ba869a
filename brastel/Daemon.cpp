// The host's domains and mounts, and the process around them.
#include "brastel/Daemon.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <csignal>
#include <functional>
#include <iostream>
#include <set>
#include <stdexcept>

#include "brastel/Bookmarks.h"
#include "brastel/ChangeTracker.h"
#include "brastel/ContentCache.h"
#include "brastel/DomainFileSystem.h"
#include "brastel/DomainRegistry.h"
#include "brastel/Fuse.h"
#include "brastel/MountPoints.h"
#include "platform/Files.h"
#include "platform/Identity.h"
#include "platform/Log.h"
#include "platform/PathComponent.h"
#include "platform/Paths.h"

namespace tarnwick::brastel {
namespace {

using fileprovider::Domain;
using fileprovider::FileProviderError;
using fileprovider::FileProviderException;

const platform::Logger& log() {
    static const platform::Logger logger(platform::identity::application, "brastel");
    return logger;
}

// A name is free unless a domain mounted now uses it or something other than an empty folder
// stands there (a folder of the user's own is never mounted over).
std::filesystem::path freeMountPoint(const std::string& displayName, std::set<std::string> taken) {
    for (;;) {
        const auto name = mountName(displayName, taken);
        const auto path = mountRoot() / name;
        std::error_code ec;
        const auto status = std::filesystem::symlink_status(path, ec);
        if (!std::filesystem::exists(status) ||
            (std::filesystem::is_directory(status) && std::filesystem::is_empty(path, ec) && !ec)) {
            return path;
        }
        taken.insert(name);
    }
}

// A bookmark that cannot be written is logged; the mount stands without it.
void updateBookmarks(const std::function<void()>& change) {
    try {
        change();
    } catch (const std::exception& e) {
        log().error(std::string("The file manager's bookmarks were not updated: ") + e.what());
    }
}

// Names first, then the inodes: a name the kernel still holds would keep the old inode in use.
// Never called on a FUSE worker (the kernel may wait on locks the request holds).
void tellKernel(FuseMount& fuse, const DomainFileSystem::Invalidations& drop) {
    for (const auto& [folder, name] : drop.entries) {
        fuse.invalidateEntry(folder, name);
    }
    for (const auto inode : drop.inodes) {
        fuse.invalidateInode(inode);
    }
}

}  // namespace

// Destroyed in reverse: the mount goes first, so no request is left on the file system.
struct Daemon::Mount {
    Domain domain;
    std::filesystem::path mountPoint;
    std::shared_ptr<fileprovider::ReplicatedExtension> extension;
    std::unique_ptr<ContentCache> cache;
    std::unique_ptr<DomainFileSystem> fileSystem;
    std::unique_ptr<FuseMount> fuse;
    std::unique_ptr<ChangeTracker> tracker;

    ~Mount() {
        tracker.reset();
        if (fuse) {
            updateBookmarks([&] { removeBookmarksBelow(bookmarksFile(), mountPoint); });
        }
        fuse.reset();
        if (extension) {
            extension->invalidate();
        }
        ::rmdir(mountPoint.c_str());
    }
};

Daemon::Daemon(ExtensionFactory factory, DaemonOptions options)
    : factory_(std::move(factory)), options_(options) {}

Daemon::~Daemon() {
    std::lock_guard lock(mutex_);
    mounts_.clear();
}

std::unique_ptr<Daemon::Mount> Daemon::mount(const Domain& domain) {
    if (!platform::isSingleComponent(domain.identifier)) {
        throw FileProviderException(FileProviderError::noSuchItem());
    }
    std::set<std::string> taken;
    for (const auto& [id, m] : mounts_) {
        taken.insert(m->mountPoint.filename().string());
    }
    auto m = std::make_unique<Mount>();
    m->domain = domain;
    m->extension = factory_(domain);
    if (!m->extension) {
        throw FileProviderException(FileProviderError::featureUnsupported());
    }
    platform::createFolders(mountRoot(), 0700);
    const auto mountPoint = freeMountPoint(domain.displayName, taken);
    if (::mkdir(mountPoint.c_str(), 0700) != 0 && errno != EEXIST) {
        throw std::system_error(errno, std::generic_category(), "mount folder");
    }
    m->mountPoint = mountPoint;
    m->cache = std::make_unique<ContentCache>(
        platform::cacheHome() / "Tarnwick" / "content" / domain.identifier,
        ContentCache::Options{.limitBytes = options_.cacheLimitBytes,
                              .reserveBytes = options_.cacheReserveBytes});
    m->fileSystem = std::make_unique<DomainFileSystem>(
        m->extension, *m->cache,
        DomainFileSystem::Options{
            .requestTimeout = options_.requestTimeout,
            .journalFolder = platform::stateHome() / "Tarnwick" / "journal" / domain.identifier,
            .recoveryFolder = platform::stateHome() / "Tarnwick" / "recovered" / domain.identifier,
            .keepIdentifier = options_.keepIdentifier});
    m->fuse =
        std::make_unique<FuseMount>(*m->fileSystem, FuseMount::Options{.mountPoint = mountPoint});
    updateBookmarks([&] { addBookmark(bookmarksFile(), mountPoint); });
    m->tracker = std::make_unique<ChangeTracker>(
        m->extension,
        [fileSystem = m->fileSystem.get(), fuse = m->fuse.get()](ChangeTracker::Changes changes) {
            tellKernel(*fuse, changes.expired
                                  ? fileSystem->allListingsChanged()
                                  : fileSystem->itemsChanged(changes.updated, changes.deleted));
        },
        ChangeTracker::Options{.interval = options_.workingSetInterval,
                               .requestTimeout = options_.requestTimeout});
    return m;
}

void Daemon::start() {
    // One brastel per user, whatever its session bus: a second one would take the first one's
    // mounts for stale ones and its journal's local copies for nobody's.
    const auto lockFolder = platform::stateHome() / "Tarnwick";
    platform::createFolders(lockFolder, 0700);
    lock_ = platform::FileLock::tryAcquire(lockFolder / "brastel.lock");
    if (!lock_) {
        throw std::runtime_error(
            "another brastel of this user is running (in another login session); this one "
            "leaves its mounts, cache and journal alone");
    }
    clearStaleMounts(mountRoot());
    // A run that ended without unmounting left its bookmarks too.
    updateBookmarks([] { removeBookmarksBelow(bookmarksFile(), mountRoot()); });
    std::lock_guard lock(mutex_);
    domains_ = loadDomains();
    for (const auto& domain : domains_) {
        try {
            mounts_[domain.identifier] = mount(domain);
        } catch (const std::exception& e) {
            log().error(std::string("A registered domain could not be mounted: ") + e.what());
        }
    }
}

void Daemon::addDomain(const Domain& domain) {
    std::lock_guard lock(mutex_);
    const auto known = std::ranges::find(domains_, domain.identifier, &Domain::identifier);
    if (known != domains_.end() && mounts_.contains(domain.identifier)) {
        return;
    }
    auto m = mount(domain);
    auto domains = domains_;
    if (known == domains_.end()) {
        domains.push_back(domain);
    }
    saveDomains(domains);
    domains_ = std::move(domains);
    mounts_[domain.identifier] = std::move(m);
}

void Daemon::removeDomain(const std::string& identifier) {
    std::lock_guard lock(mutex_);
    const auto known = std::ranges::find(domains_, identifier, &Domain::identifier);
    if (known == domains_.end()) {
        throw FileProviderException(FileProviderError::noSuchItem());
    }
    auto domains = domains_;
    std::erase_if(domains, [&](const Domain& d) { return d.identifier == identifier; });
    saveDomains(domains);
    domains_ = std::move(domains);
    mounts_.erase(identifier);
}

std::vector<Domain> Daemon::getDomains() {
    std::lock_guard lock(mutex_);
    return domains_;
}

void Daemon::signalEnumerator(const std::string& domainIdentifier,
                              const fileprovider::ItemIdentifier& container) {
    std::lock_guard lock(mutex_);
    const auto it = mounts_.find(domainIdentifier);
    if (it == mounts_.end()) {
        throw FileProviderException(FileProviderError::noSuchItem());
    }
    // A folder's listing is not kept with its anchor, so a signalled folder counts as changed
    // (as an expired anchor would): it is listed again on next use, and the table takes the
    // new listing in place of the old. The working set is asked for its changes each time.
    tellKernel(*it->second->fuse, it->second->fileSystem->containerChanged(container));
    it->second->tracker->poll();
}

namespace {

std::int64_t number(const std::string& option, const std::string& text, std::int64_t least) {
    std::int64_t value = 0;
    const auto* end = text.data() + text.size();
    const auto [at, ec] = std::from_chars(text.data(), end, value);
    if (ec != std::errc() || at != end || value < least) {
        throw std::invalid_argument(
            option + (least > 0 ? " takes a positive number" : " takes a number, 0 or more"));
    }
    return value;
}

}  // namespace

DaemonOptions daemonOptionsFromArguments(int argc, char** argv) {
    DaemonOptions options;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--request-timeout-ms") {
            options.requestTimeout = std::chrono::milliseconds(number(option, argv[i + 1], 1));
        } else if (option == "--cache-limit") {
            options.cacheLimitBytes = number(option, argv[i + 1], 1);
        } else if (option == "--cache-reserve") {
            options.cacheReserveBytes = number(option, argv[i + 1], 0);
        } else if (option == "--identifier-gather-ms") {
            options.identifierGather = std::chrono::milliseconds(number(option, argv[i + 1], 1));
        }
    }
    return options;
}

namespace {

std::atomic<fileprovider::FileProviderBusService*> runningService{nullptr};

void onStopSignal(int) {
    if (auto* service = runningService.load()) {
        service->stop();
    }
}

}  // namespace

int runDaemon(ExtensionFactory factory, DaemonOptions options) {
    std::signal(SIGPIPE, SIG_IGN);
    try {
        Daemon daemon(std::move(factory), options);
        // The bus name first: a second brastel stops here, before it touches the first one's
        // mounts.
        fileprovider::FileProviderBusService service(daemon);
        runningService = &service;
        std::signal(SIGTERM, onStopSignal);
        std::signal(SIGINT, onStopSignal);
        daemon.start();
        std::cout << "ready" << std::endl;
        service.run();
        runningService = nullptr;
        return 0;
    } catch (const std::exception& e) {
        log().error(std::string("brastel stops: ") + e.what());
        return 1;
    }
}

}  // namespace tarnwick::brastel
