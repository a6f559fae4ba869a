// Device certificate pins kept in the user defaults, so that a device stays pinned across runs
// and for every client of the same host and port.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "platform/http/MemoryTlsPinStore.h"
#include "platform/http/TlsPinStore.h"

namespace tarnwick::platform {
class Defaults;
}

namespace tarnwick::kit {

// The key of a pin is "tlsPin." + the endpoint ("tlsPin.10.0.0.2:443", "tlsPin.[::1]:8443");
// the value is the pin text ("sha256//" + Base64). A pin that cannot be written is still held for
// this store's life, so a passing defaults failure never lets another key through meanwhile.
class DefaultsTlsPinStore : public platform::TlsPinStore {
public:
    static constexpr std::string_view keyPrefix = "tlsPin.";

    // `defaults` must outlive the store.
    explicit DefaultsTlsPinStore(platform::Defaults& defaults) : defaults_(defaults) {}

    std::optional<std::string> pin(const std::string& endpoint) override;
    std::string pinIfAbsent(const std::string& endpoint, const std::string& pin) override;
    // Pins `pin` for the endpoint whatever was pinned before (a certificate the user tested).
    // Throws the defaults' error when it cannot be written.
    void replace(const std::string& endpoint, const std::string& pin);
    // Forgets the endpoint's pin, so that its next connection pins on first use again. Throws
    // the defaults' error when it cannot be written.
    void remove(const std::string& endpoint);

    static std::string key(const std::string& endpoint) {
        return std::string(keyPrefix) + endpoint;
    }

private:
    platform::Defaults& defaults_;
    std::mutex mutex_;
    platform::MemoryTlsPinStore unsaved_;
};

}  // namespace tarnwick::kit
