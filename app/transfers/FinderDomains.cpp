// The stand-in for the file-manager domains until the daemon's mount is reachable.
#include "app/transfers/FinderDomains.h"

#include <cerrno>

#include "platform/Identity.h"

namespace tarnwick::app {
namespace {
constexpr const char* serviceDomain = platform::identity::mountDomain;
}

void UnavailableFinderDomains::mount(const kit::ServerConnection&) {
    throw DomainError(serviceDomain, ENOSYS, "The mount service is not available.");
}

void UnavailableFinderDomains::remove(const std::string&) {
    throw DomainError(serviceDomain, ENOSYS, "The mount service is not available.");
}

}  // namespace tarnwick::app
