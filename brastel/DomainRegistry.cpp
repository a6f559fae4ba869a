// The domain registry's JSON: {"domains": [{"identifier": "...", "displayName": "..."}]}.
#include "brastel/DomainRegistry.h"

#include <nlohmann/json.hpp>
#include <system_error>

#include "platform/Files.h"
#include "platform/Identity.h"
#include "platform/Log.h"
#include "platform/Paths.h"

namespace tarnwick::brastel {
namespace {

// Keeps the registered domains as one JSON document, read and rewritten as a whole at a single
// path that loading and saving share.
const platform::Logger& log() {
    static const platform::Logger logger(platform::identity::application, "brastel.domains");
    return logger;
}

}  // namespace

std::filesystem::path domainRegistryPath() {
    return platform::appGroupContainer() / "FileProviderDomains.json";
}

std::vector<fileprovider::Domain> loadDomains() {
    const auto path = domainRegistryPath();
    std::string bytes;
    try {
        bytes = platform::readFile(path);
    } catch (const std::system_error& e) {
        if (e.code() == std::errc::no_such_file_or_directory) {
            return {};
        }
        // Any other failure, such as a refused permission, reaches the caller, who would otherwise
        // take it for an empty registry.
        throw;
    }
    try {
        std::vector<fileprovider::Domain> domains;
        const auto registry = nlohmann::json::parse(bytes);
        // A missing key or a value of the wrong type throws into the handler below, so one bad
        // entry discards the entire list, not just itself.
        for (const auto& d : registry.at("domains")) {
            domains.push_back(
                {d.at("identifier").get<std::string>(), d.at("displayName").get<std::string>()});
        }
        return domains;
    } catch (const nlohmann::json::exception&) {
        platform::moveAsideCorrupt(path);
        log().error("The domain registry could not be read and was moved aside");
        return {};
    }
}

void saveDomains(const std::vector<fileprovider::Domain>& domains) {
    // Made an array explicitly, so that no domains is written as [] and not as null.
    auto list = nlohmann::json::array();
    for (const auto& d : domains) {
        list.push_back({{"identifier", d.identifier}, {"displayName", d.displayName}});
    }
    platform::createFolders(platform::appGroupContainer());
    // The inner braces pair a key with its value, which makes this an object, as loadDomains
    // expects.
    platform::atomicReplace(domainRegistryPath(), nlohmann::json{{"domains", list}}.dump(2));
}

}  // namespace tarnwick::brastel
