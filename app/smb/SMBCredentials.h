// The login data of one saved SMB share, handed to the code that connects to it.
#pragma once

#include <string>

namespace tarnwick::app {

struct SMBCredentials {
    std::string host;
    int port = 445;
    std::string shareName;
    std::string username;
    std::string password;
    std::string domain;

    friend bool operator==(const SMBCredentials&, const SMBCredentials&) = default;
};

}  // namespace tarnwick::app
