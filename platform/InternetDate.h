// Internet date-times (ISO 8601 as the device writes them: "2024-05-01T10:00:00.5Z",
// "2024-05-01T12:00:00+02:00"), read strictly: the zone is required.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tarnwick::platform {

// Milliseconds since 1970-01-01T00:00:00Z, or none when the text is not an internet date-time.
// Fractional seconds are read when present (to the millisecond, further digits cut off).
std::optional<std::int64_t> parseInternetDateTime(std::string_view text);

}  // namespace tarnwick::platform
