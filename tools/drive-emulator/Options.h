// The emulator's command line.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace tarnwick::emulator {

struct Options {
    std::filesystem::path root;
    int port = 0;
    std::map<std::string, std::string> users;
    std::vector<std::pair<std::string, std::string>> drives;  // name, id (may be empty)
    std::string tlsCert;
    std::string tlsKey;
    std::string controlToken;
    bool verbose = false;
    // Requests one connection may carry before the emulator closes it.
    int keepAliveRequests = 5;
    bool help = false;
};

// Throws std::invalid_argument with a message for the user.
Options parseOptions(int argc, char** argv);
extern const char* const kUsage;

}  // namespace tarnwick::emulator
