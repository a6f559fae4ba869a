// The keychain of the desktop session: items of the Secret Service (gnome-keyring, KWallet...)
// reached through libsecret. There is no fallback: without a Secret Service every call fails.
#pragma once

#include <mutex>

#include "platform/Keychain.h"

namespace tarnwick::platform {

// Items carry the schema named identity::application with the string attributes "service" and
// "account"; they live in the default collection. Safe to call from any thread.
class SecretServiceKeychain : public Keychain {
public:
    std::optional<std::string> read(const std::string& service,
                                    const std::string& account) override;
    void store(const std::string& service, const std::string& account, const std::string& data,
               const std::string& label) override;
    bool remove(const std::string& service, const std::string& account) override;

private:
    // libsecret's synchronous calls each spin a private main loop over one shared D-Bus
    // connection; one call at a time keeps them from tripping over each other.
    std::mutex mutex_;
};

}  // namespace tarnwick::platform
