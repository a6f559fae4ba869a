// Percent-encoding of device paths.
#include "kit/PathEncoding.h"

namespace tarnwick::kit {

namespace {

constexpr bool isUnreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

}  // namespace

std::string percentEncode(std::string_view text, bool keepSlash) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (isUnreserved(c) || (keepSlash && c == '/')) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        }
    }
    return out;
}

std::string percentEncodePathTwice(std::string_view text) {
    return percentEncode(percentEncode(text));
}

std::string percentEncodeResourcePath(std::string_view path) {
    auto first = path.find_first_not_of('/');
    std::string_view inner;
    if (first != std::string_view::npos) {
        auto last = path.find_last_not_of('/');
        inner = path.substr(first, last - first + 1);
    }
    std::string joined = "/";
    joined += inner;
    return percentEncode(joined, true);
}

}  // namespace tarnwick::kit
