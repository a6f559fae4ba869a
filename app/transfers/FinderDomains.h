// How the browsing model reaches the file-manager domains of the saved devices (one mount per
// device). The mount itself lives in brastel, reached through a FileProviderManager
// (MountServiceFinderDomains); UnavailableFinderDomains stands in where no service can be had.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include "kit/FPItemIDStore.h"
#include "kit/ServerConnection.h"
#include "platform/fileprovider/FileProviderManager.h"

namespace tarnwick::app {

// A failure of the domain service: a domain, a code and a description, as the service reports it.
class DomainError : public std::runtime_error {
public:
    DomainError(std::string domain, int code, const std::string& description)
        : std::runtime_error(description), domain_(std::move(domain)), code_(code) {}
    const std::string& domain() const { return domain_; }
    int code() const { return code_; }

private:
    std::string domain_;
    int code_;
};

// Every call but signalChange may block (it waits for the service), so the model makes them on a
// worker. signalChange returns at once and never fails toward its caller.
class FinderDomains {
public:
    virtual ~FinderDomains() = default;
    // Adds the device's domain (identifier = id, display name = name). Throws DomainError.
    virtual void mount(const kit::ServerConnection& server) = 0;
    // Removes the device's domain. Throws DomainError.
    virtual void remove(const std::string& serverID) = 0;
    // Removes every domain whose device is not saved; never fails.
    virtual void reconcile(const std::set<std::string>& savedServerIDs) = 0;
    // Whether the device has a domain; false when the list cannot be read.
    virtual bool isMounted(const std::string& serverID) = 0;
    // The ids of the devices that have a domain; empty when the list cannot be read.
    virtual std::set<std::string> mountedServerIDs() = 0;
    // Tells the domain that a folder of a drive changed (the root when either is absent).
    virtual void signalChange(const std::string& domainID,
                              const std::optional<std::string>& driveID,
                              const std::optional<std::string>& path) = 0;
};

// No domain service on this system (yet): nothing is mounted, and a mount or unmount fails.
class UnavailableFinderDomains : public FinderDomains {
public:
    void mount(const kit::ServerConnection& server) override;
    void remove(const std::string& serverID) override;
    void reconcile(const std::set<std::string>&) override {}
    bool isMounted(const std::string&) override { return false; }
    std::set<std::string> mountedServerIDs() override { return {}; }
    void signalChange(const std::string&, const std::optional<std::string>&,
                      const std::optional<std::string>&) override {}
};

// The domains as the mount service holds them. A domain is {identifier: the device's id, display
// name: its name exactly as saved}; a domain only addressed (remove, signalChange) carries the id
// as both. The service's failures reach the caller as DomainError with the service's domain and
// code. signalChange hands its change to a thread of its own, in order, so it never waits: that
// thread skips a device that is not mounted, looks the folder's identifier up and sends the two
// signals.
class MountServiceFinderDomains : public FinderDomains {
public:
    struct Options {
        std::shared_ptr<fileprovider::FileProviderManager> manager;
        // Where the folders' identifiers are read; none: FPItemIDStore::shared().
        kit::FPItemIDStore* itemIDs = nullptr;
    };
    explicit MountServiceFinderDomains(Options options);
    // Sends the signals still queued, then ends the signalling thread.
    ~MountServiceFinderDomains() override;

    void mount(const kit::ServerConnection& server) override;
    void remove(const std::string& serverID) override;
    void reconcile(const std::set<std::string>& savedServerIDs) override;
    bool isMounted(const std::string& serverID) override;
    std::set<std::string> mountedServerIDs() override;
    void signalChange(const std::string& domainID, const std::optional<std::string>& driveID,
                      const std::optional<std::string>& path) override;

    // Waits until every signal handed over so far has been sent (for tests).
    void waitForSignals();

    // The drive path a signal looks up: "" and "/" are "/", one trailing "/" is dropped, and a
    // path that does not start with "/" gets one.
    static std::string signalPath(const std::string& path);

private:
    void post(std::function<void()> job);
    void runSignals(std::stop_token stop);

    std::shared_ptr<fileprovider::FileProviderManager> manager_;
    kit::FPItemIDStore* itemIDs_;
    std::mutex mutex_;
    std::condition_variable_any changed_;
    std::deque<std::function<void()>> jobs_;
    bool busy_ = false;
    std::jthread signaller_;
};

}  // namespace tarnwick::app
