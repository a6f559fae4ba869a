// The domains of this user and what the host offers each: add, remove and list domains, a
// private temporary folder per domain, and the signal that a container changed. The application
// speaks to brastel through one implementation; tests use an in-memory one.
#pragma once

#include <filesystem>
#include <vector>

#include "platform/fileprovider/Domain.h"

namespace tarnwick::fileprovider {

// Every call may block on the host; call it off the GUI thread. Failures throw
// FileProviderException (or std::system_error for local file errors).
class FileProviderManager {
public:
    virtual ~FileProviderManager() = default;

    // Adding a domain whose identifier is registered already is the host's to answer.
    virtual void addDomain(const Domain& domain) = 0;
    // Domains are matched by identifier.
    virtual void removeDomain(const Domain& domain) = 0;
    virtual std::vector<Domain> getDomains() = 0;

    // A folder only this user can reach, of this domain alone, on the file system of the host's
    // content cache (so a fetched file can be renamed into the cache).
    virtual std::filesystem::path temporaryDirectory(const Domain& domain) = 0;
    // Tells the host that the container (a folder's identifier, the root container or the
    // working set) changed, so that it asks the domain's enumerator for the changes.
    virtual void signalEnumerator(const Domain& domain, const ItemIdentifier& container) = 0;
};

// The private temporary folder of a domain below platform::privateTempDir():
// <private temp>/fileprovider/<identifier>, created 0700 and checked (a real folder of this user,
// no group or other bits). Throws FileProviderException noSuchItem for an identifier that cannot
// be one file name ("", ".", "..", "/" or NUL inside), UnsafeFolderError or std::system_error.
std::filesystem::path domainTemporaryDirectory(const Domain& domain);

}  // namespace tarnwick::fileprovider
