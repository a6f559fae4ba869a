// Byte counts in 1000-byte units, KB without decimals, MB with one, GB and above with two, with
// a decimal point whatever the locale.
#include "platform/ByteCount.h"

#include <array>
#include <charconv>
#include <cmath>

namespace tarnwick::platform {

std::string formatByteCount(std::int64_t bytes) {
    // Work on the magnitude in double: int64's extremes fit within the exabyte range.
    const bool negative = bytes < 0;
    const double magnitude = negative ? -static_cast<double>(bytes) : static_cast<double>(bytes);
    const std::string sign = negative ? "-" : "";
    if (magnitude < 1000.0) {
        const auto n = static_cast<long long>(magnitude);
        return sign + std::to_string(n) + (n == 1 ? " byte" : " bytes");
    }
    struct Unit {
        const char* name;
        int decimals;
    };
    static constexpr std::array<Unit, 6> units{
        {{"KB", 0}, {"MB", 1}, {"GB", 2}, {"TB", 2}, {"PB", 2}, {"EB", 2}}};
    double scaled = magnitude / 1000.0;
    for (std::size_t i = 0; i < units.size(); ++i) {
        const double factor = std::pow(10.0, units[i].decimals);
        const double rounded = std::round(scaled * factor) / factor;
        // 999,999 bytes rounds to "1000 KB"; show it in the next unit instead.
        if (rounded >= 1000.0 && i + 1 < units.size()) {
            scaled /= 1000.0;
            continue;
        }
        // to_chars, not printf: the process locale's decimal separator must not reach the text.
        char text[64];
        const auto end = std::to_chars(text, text + sizeof text, rounded, std::chars_format::fixed,
                                       units[i].decimals)
                             .ptr;
        std::string number(text, end);
        if (number.find('.') != std::string::npos) {
            while (number.back() == '0') {
                number.pop_back();
            }
            if (number.back() == '.') {
                number.pop_back();
            }
        }
        return sign + number + " " + units[i].name;
    }
    return sign + std::to_string(static_cast<long long>(magnitude)) + " bytes";
}

}  // namespace tarnwick::platform
