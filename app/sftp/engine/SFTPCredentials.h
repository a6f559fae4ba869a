// The login data of one saved SFTP server, handed to the code that connects to it.
#pragma once

#include <cstdint>
#include <string>

namespace tarnwick::app {

struct SFTPCredentials {
    std::string host;
    // As saved: a value outside 1-65535 is refused when connecting, never narrowed here.
    std::int64_t port = 22;
    std::string username;
    std::string password;
    std::string startPath;

    friend bool operator==(const SFTPCredentials&, const SFTPCredentials&) = default;
};

}  // namespace tarnwick::app
