// One saved storage device as the rest of the system sees it; its password lives only in the
// keychain record of the connection store.
#pragma once

#include <string>

#include "kit/JsonStrict.h"

namespace tarnwick::kit {

struct ServerConnection {
    std::string id;
    std::string name;
    std::string host;
    std::string username;
    bool allowInsecureTLS = false;

    friend bool operator==(const ServerConnection&, const ServerConnection&) = default;

    // Exactly the five members; all are required when reading, other members are ignored.
    static ServerConnection fromJson(const json::Json& value);
    json::Json toJson() const;
};

}  // namespace tarnwick::kit
