// Strict decoding of a drive record.
#include "kit/Drive.h"

namespace tarnwick::kit {

Drive Drive::fromJson(const json::Json& value) {
    Drive d;
    d.id = json::required<std::string>(value, "id");
    d.name = json::required<std::string>(value, "name");
    d.type = json::required<std::string>(value, "type");
    d.status = json::optional<std::string>(value, "status");
    d.usage = json::optional<std::int64_t>(value, "usage");
    d.quota = json::optional<std::int64_t>(value, "quota");
    d.role = json::optional<std::string>(value, "role");
    return d;
}

}  // namespace tarnwick::kit
