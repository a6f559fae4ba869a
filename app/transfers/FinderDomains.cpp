// The file-manager domains over the mount service, and the stand-in for where none can be had.
#include "app/transfers/FinderDomains.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/Identity.h"
#include "platform/Log.h"
#include "platform/fileprovider/FileProviderError.h"

namespace tarnwick::app {
namespace {

using fileprovider::Domain;
using fileprovider::FileProviderError;
using fileprovider::FileProviderException;

constexpr const char* serviceDomain = platform::identity::mountDomain;
constexpr const char* unavailableText = "The mount service is not available.";

const platform::Logger& signalLog() {
    static const platform::Logger logger(platform::identity::application, "fp-signal");
    return logger;
}

// The service's error carries a domain and a code only; the description is ours.
std::string describe(const FileProviderError& error) {
    if (error.domain == fileprovider::posixErrorDomain) {
        return std::strerror(static_cast<int>(error.code));
    }
    if (error == FileProviderError::serverUnreachable()) {
        return unavailableText;
    }
    if (error == FileProviderError::noSuchItem()) {
        return "The mount service has no domain for this device.";
    }
    if (error == FileProviderError::featureUnsupported()) {
        return "The mount service cannot mount this device.";
    }
    return "The mount service refused the request.";
}

DomainError domainError(const FileProviderError& error) {
    return DomainError(error.domain, static_cast<int>(error.code), describe(error));
}

// Runs the manager's call; its failure becomes the DomainError the model shows.
template <class F>
auto serviceCall(F&& call) {
    try {
        return call();
    } catch (const FileProviderException& e) {
        throw domainError(e.error());
    }
}

Domain addressed(const std::string& id) {
    return {id, id};
}

}  // namespace

void UnavailableFinderDomains::mount(const kit::ServerConnection&) {
    throw DomainError(serviceDomain, ENOSYS, unavailableText);
}

void UnavailableFinderDomains::remove(const std::string&) {
    throw DomainError(serviceDomain, ENOSYS, unavailableText);
}

MountServiceFinderDomains::MountServiceFinderDomains(Options options)
    : manager_(std::move(options.manager)),
      itemIDs_(options.itemIDs ? options.itemIDs : &kit::FPItemIDStore::shared()),
      signaller_([this](std::stop_token stop) { runSignals(stop); }) {}

MountServiceFinderDomains::~MountServiceFinderDomains() {
    waitForSignals();
    signaller_.request_stop();
}

void MountServiceFinderDomains::mount(const kit::ServerConnection& server) {
    serviceCall([&] { manager_->addDomain({server.id, server.name}); });
}

void MountServiceFinderDomains::remove(const std::string& serverID) {
    serviceCall([&] { manager_->removeDomain(addressed(serverID)); });
}

void MountServiceFinderDomains::reconcile(const std::set<std::string>& savedServerIDs) {
    std::vector<Domain> domains;
    try {
        domains = manager_->getDomains();
    } catch (const std::exception&) {
        return;
    }
    for (const auto& domain : domains) {
        if (savedServerIDs.contains(domain.identifier)) {
            continue;
        }
        // The service knows one way to remove a domain; a failed removal is tried once more.
        for (int attempt = 0; attempt < 2; ++attempt) {
            try {
                manager_->removeDomain(domain);
                break;
            } catch (const std::exception&) {
            }
        }
    }
}

bool MountServiceFinderDomains::isMounted(const std::string& serverID) {
    return mountedServerIDs().contains(serverID);
}

std::set<std::string> MountServiceFinderDomains::mountedServerIDs() {
    std::set<std::string> ids;
    try {
        for (const auto& domain : manager_->getDomains()) {
            ids.insert(domain.identifier);
        }
    } catch (const std::exception&) {
    }
    return ids;
}

std::string MountServiceFinderDomains::signalPath(const std::string& path) {
    if (path.empty() || path == "/") {
        return "/";
    }
    std::string out = path.ends_with('/') ? path.substr(0, path.size() - 1) : path;
    return out.starts_with('/') ? out : "/" + out;
}

// The caller only queues the change: whether the device is mounted, the folder's identifier (a
// read of the whole identifier file) and the two signals are all the signalling thread's work.
//   1. the service's domains are read; a device without one is left alone (nothing to look up);
//   2. the folder's identifier is looked up, the root container when it has none;
//   3. the folder's container is signalled, then the working set, even when the first failed.
void MountServiceFinderDomains::signalChange(const std::string& domainID,
                                             const std::optional<std::string>& driveID,
                                             const std::optional<std::string>& path) {
    if (!manager_) {
        signalLog().error("signalChange: no manager for domain " + domainID);
        return;
    }
    post([manager = manager_, itemIDs = itemIDs_, domainID, driveID, path] {
        try {
            const auto domains = manager->getDomains();
            if (std::none_of(domains.begin(), domains.end(),
                             [&](const Domain& d) { return d.identifier == domainID; })) {
                signalLog().info("not signalled: " + domainID + " is not mounted");
                return;
            }
        } catch (const std::exception&) {
            // The list could not be read: the signals are tried and their failures logged.
        }
        std::string container(fileprovider::rootContainerItemIdentifier);
        if (driveID && path) {
            if (auto id = itemIDs->latestIdentifier(domainID, *driveID, signalPath(*path))) {
                container = std::move(*id);
            }
        }
        const auto description = container + " (path: " + path.value_or("-") + ")";
        const auto domain = addressed(domainID);
        try {
            manager->signalEnumerator(domain, container);
            signalLog().info("signalled " + description);
        } catch (const FileProviderException& e) {
            signalLog().error("signal " + description + " failed: " + describe(e.error()));
        } catch (const std::exception& e) {
            signalLog().error("signal " + description + " failed: " + e.what());
        }
        try {
            manager->signalEnumerator(
                domain, fileprovider::ItemIdentifier(fileprovider::workingSetItemIdentifier));
        } catch (const std::exception&) {
        }
    });
}

void MountServiceFinderDomains::post(std::function<void()> job) {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
    changed_.notify_all();
}

void MountServiceFinderDomains::waitForSignals() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return jobs_.empty() && !busy_; });
}

void MountServiceFinderDomains::runSignals(std::stop_token stop) {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(mutex_);
            if (!changed_.wait(lock, stop, [&] { return !jobs_.empty(); })) {
                return;
            }
            job = std::move(jobs_.front());
            jobs_.pop_front();
            busy_ = true;
        }
        try {
            job();
        } catch (const std::exception& e) {
            signalLog().error(std::string("signal failed: ") + e.what());
        } catch (...) {
            signalLog().error("signal failed");
        }
        std::lock_guard lock(mutex_);
        busy_ = false;
        changed_.notify_all();
    }
}

}  // namespace tarnwick::app
