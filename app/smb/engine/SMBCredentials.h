// The login data of one saved SMB share, handed to the code that connects to it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tarnwick::app {

struct SMBCredentials {
    std::string host;
    // As saved: a value outside 1-65535 is refused when connecting, never narrowed here.
    std::int64_t port = 445;
    std::string shareName;
    std::string username;
    std::string password;
    std::string domain;

    friend bool operator==(const SMBCredentials&, const SMBCredentials&) = default;
};

// The domain to log in with: none for a blank stored domain.
inline std::optional<std::string> loginDomain(const std::string& stored) {
    return stored.empty() ? std::nullopt : std::optional<std::string>(stored);
}

}  // namespace tarnwick::app
