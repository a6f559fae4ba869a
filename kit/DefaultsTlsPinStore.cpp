// Device certificate pins kept in the user defaults.
#include "kit/DefaultsTlsPinStore.h"

#include <exception>

#include "platform/Defaults.h"
#include "platform/Identity.h"
#include "platform/Log.h"

namespace tarnwick::kit {

std::optional<std::string> DefaultsTlsPinStore::pin(const std::string& endpoint) {
    std::lock_guard lock(mutex_);
    if (auto stored = defaults_.getString(key(endpoint))) {
        return stored;
    }
    return unsaved_.pin(endpoint);
}

std::string DefaultsTlsPinStore::pinIfAbsent(const std::string& endpoint, const std::string& pin) {
    std::lock_guard lock(mutex_);
    if (auto stored = defaults_.getString(key(endpoint))) {
        return *stored;
    }
    const std::string inForce = unsaved_.pinIfAbsent(endpoint, pin);
    try {
        defaults_.setString(key(endpoint), inForce);
    } catch (const std::exception& e) {
        // Held in memory instead; the next run pins again on first use.
        static const platform::Logger logger(platform::identity::application, "tls");
        logger.error("certificate pin for " + endpoint + " not saved: " + e.what());
    }
    return inForce;
}

void DefaultsTlsPinStore::replace(const std::string& endpoint, const std::string& pin) {
    std::lock_guard lock(mutex_);
    defaults_.setString(key(endpoint), pin);
    unsaved_.set(endpoint, pin);
}

void DefaultsTlsPinStore::remove(const std::string& endpoint) {
    std::lock_guard lock(mutex_);
    defaults_.remove(key(endpoint));
    unsaved_.erase(endpoint);
}

}  // namespace tarnwick::kit
