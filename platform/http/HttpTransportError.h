// A request that got no HTTP answer: connection, TLS, time-out or protocol failure below HTTP.
#pragma once

#include <stdexcept>
#include <string>

namespace tarnwick::platform {

class HttpTransportError : public std::runtime_error {
public:
    enum class Kind {
        Other,
        TimedOut,
        // The certificate or the TLS handshake was refused.
        Tls,
        // A pinned device presented another public key than the one pinned.
        CertificateChanged,
    };

    HttpTransportError(int curlCode, Kind kind, const std::string& message)
        : std::runtime_error(message), curlCode_(curlCode), kind_(kind) {}

    int curlCode() const { return curlCode_; }
    Kind kind() const { return kind_; }
    bool timedOut() const { return kind_ == Kind::TimedOut; }
    bool tlsFailure() const { return kind_ == Kind::Tls || kind_ == Kind::CertificateChanged; }
    bool certificateChanged() const { return kind_ == Kind::CertificateChanged; }

private:
    int curlCode_;
    Kind kind_;
};

}  // namespace tarnwick::platform
