// The path rules every user of the kit shares: the root is "/", children and parents by text.
#pragma once

#include <string>
#include <string_view>

namespace tarnwick::kit {

struct DrivePath {
    DrivePath() = delete;

    // The path less its last component; "" and "/" give "/". Never fails.
    static std::string parent(std::string_view path);
    // The folder ("" for the root "/"), "/", then the name, taken unchanged. Never fails.
    static std::string join(std::string_view folder, std::string_view name);
};

}  // namespace tarnwick::kit
