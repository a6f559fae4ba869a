// Percent-encoding of text bound for a URL: the one encoder behind device paths, request URLs and
// SMB locations.
#pragma once

#include <string>
#include <string_view>

namespace tarnwick::platform {

// One pass over the bytes: the unreserved characters (A-Z a-z 0-9 - . _ ~) and the ASCII
// characters listed in `alsoKept` stay, every other byte becomes "%" and two upper-case hex
// digits. Non-ASCII bytes are always encoded, whatever the locale.
std::string percentEncode(std::string_view text, std::string_view alsoKept = {});

}  // namespace tarnwick::platform
