// Strict decoding of an item's owner.
#include "kit/DriveOwner.h"

namespace tarnwick::kit {

DriveOwner DriveOwner::fromJson(const json::Json& value) {
    DriveOwner o;
    o.id = json::optional<std::string>(value, "id");
    o.fullName = json::optional<std::string>(value, "fullName");
    o.firstName = json::optional<std::string>(value, "firstName");
    o.lastName = json::optional<std::string>(value, "lastName");
    return o;
}

}  // namespace tarnwick::kit
