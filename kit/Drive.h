// One drive (share) of the device, as the drive list gives it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "kit/JsonStrict.h"

namespace tarnwick::kit {

struct Drive {
    std::string id;    // names the drive in version 2 paths and in the copy call
    std::string name;  // names the drive in version 1 paths and in the move call
    std::string type;
    std::optional<std::string> status;
    std::optional<std::int64_t> usage;
    std::optional<std::int64_t> quota;
    std::optional<std::string> role;

    friend bool operator==(const Drive&, const Drive&) = default;

    static Drive fromJson(const json::Json& value);
};

}  // namespace tarnwick::kit
