// Header values that carry a number ("Upload-Offset", "Content-Length", "Content-Range" positions).
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tarnwick::kit {

// A whole signed decimal 64-bit integer: an optional "+" or "-", then digits and nothing else.
// None for empty text, stray characters or a value out of range.
inline std::optional<std::int64_t> parseDecimalInt64(std::string_view text) {
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text.front() == '-')
            return std::nullopt;
    }
    if (text.empty())
        return std::nullopt;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// A count as HTTP writes it: decimal digits only (no sign, no space), within 64 bits. None for
// empty text, anything else or a value out of range.
inline std::optional<std::int64_t> parseDecimalDigits(std::string_view text) {
    if (text.empty() || text.front() < '0' || text.front() > '9')
        return std::nullopt;
    return parseDecimalInt64(text);
}

}  // namespace tarnwick::kit
