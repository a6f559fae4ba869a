// The login data of one saved SFTP server, handed to the code that connects to it.
#pragma once

#include <string>

namespace tarnwick::app {

struct SFTPCredentials {
    std::string host;
    int port = 22;
    std::string username;
    std::string password;
    std::string startPath;

    friend bool operator==(const SFTPCredentials&, const SFTPCredentials&) = default;
};

}  // namespace tarnwick::app
