// The owner of an item on the device, nested in a folder listing's entries.
#pragma once

#include <optional>
#include <string>

#include "kit/JsonStrict.h"

namespace tarnwick::kit {

struct DriveOwner {
    std::optional<std::string> id;
    std::optional<std::string> fullName;
    std::optional<std::string> firstName;
    std::optional<std::string> lastName;

    friend bool operator==(const DriveOwner&, const DriveOwner&) = default;

    static DriveOwner fromJson(const json::Json& value);
};

}  // namespace tarnwick::kit
