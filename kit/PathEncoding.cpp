// Percent-encoding of device paths.
#include "kit/PathEncoding.h"

#include "platform/PercentEncoding.h"

namespace tarnwick::kit {

std::string percentEncodePathTwice(std::string_view text) {
    return platform::percentEncode(platform::percentEncode(text));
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
    return platform::percentEncode(joined, "/");
}

}  // namespace tarnwick::kit
