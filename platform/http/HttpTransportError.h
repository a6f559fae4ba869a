// A request that got no HTTP answer: connection, TLS, time-out or protocol failure below HTTP, or
// an answer too large to be kept.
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
        // The answer's body passed the request's limit (HttpRequest::maxBodyBytes).
        TooLarge,
    };

    HttpTransportError(int curlCode, Kind kind, const std::string& message)
        : std::runtime_error(message), curlCode_(curlCode), kind_(kind) {}

    int curlCode() const { return curlCode_; }
    Kind kind() const { return kind_; }
    bool timedOut() const { return kind_ == Kind::TimedOut; }
    bool tlsFailure() const { return kind_ == Kind::Tls || kind_ == Kind::CertificateChanged; }
    bool certificateChanged() const { return kind_ == Kind::CertificateChanged; }
    bool tooLarge() const { return kind_ == Kind::TooLarge; }

private:
    int curlCode_;
    Kind kind_;
};

}  // namespace tarnwick::platform
