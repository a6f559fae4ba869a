// The registered domains, kept in FileProviderDomains.json in the application-group folder so
// that a restarted brastel mounts them again.
#pragma once

#include <filesystem>
#include <vector>

#include "platform/fileprovider/Domain.h"

namespace tarnwick::brastel {

std::filesystem::path domainRegistryPath();

// A missing file is no domains; a file that cannot be read as domains is moved aside (logged)
// and counts as none.
std::vector<fileprovider::Domain> loadDomains();
// Throws std::system_error.
void saveDomains(const std::vector<fileprovider::Domain>& domains);

}  // namespace tarnwick::brastel
