// Where a pinned device's public-key fingerprint is kept between runs; the kit supplies the store.
#pragma once

#include <optional>
#include <string>

namespace tarnwick::platform {

// Endpoints are "<host>:<port>": the URL's host lower-cased (an IPv6 address keeps its brackets,
// "[::1]:8443"), and the port the URL gives or the scheme's default. Pins are curl's form,
// "sha256//" and the standard Base64 of the SHA-256 of the certificate's SubjectPublicKeyInfo.
// One endpoint's pin, as a connection saw it.
struct TlsPin {
    std::string endpoint;
    std::string pin;
    friend bool operator==(const TlsPin&, const TlsPin&) = default;
};

class TlsPinStore {
public:
    virtual ~TlsPinStore() = default;
    virtual std::optional<std::string> pin(const std::string& endpoint) = 0;
    // Stores the pin unless the endpoint already has one, and returns the pin now in force, so that
    // two first connections racing each other cannot both win.
    virtual std::string pinIfAbsent(const std::string& endpoint, const std::string& pin) = 0;
};

}  // namespace tarnwick::platform
