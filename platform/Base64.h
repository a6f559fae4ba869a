// Base64 text of bytes (RFC 4648, standard alphabet, padded), as JSON files and headers carry it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::platform {

std::string base64Encode(std::string_view bytes);

// The bytes, or std::nullopt when the text is not padded base64 of the standard alphabet
// (whitespace included: callers strip it where a format allows it).
std::optional<std::string> base64Decode(std::string_view text);

}  // namespace tarnwick::platform
