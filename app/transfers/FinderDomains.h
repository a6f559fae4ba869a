// How the browsing model reaches the file-manager domains of the saved devices (one mount per
// device). The mount itself lives in the daemon; until it is reachable, UnavailableFinderDomains
// answers truthfully that nothing is mounted and that mounting cannot be done.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>

#include "kit/ServerConnection.h"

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

}  // namespace tarnwick::app
