// Names from a server's listing become one component of a local or device path. A name that is
// not exactly one component could reach another folder, so such entries are neither listed nor
// exported.
#pragma once

#include <string_view>

namespace tarnwick::app {

// Not empty, not "." or "..", no "/" and no NUL; with backslashSeparates (SMB) no "\" either.
inline bool isSingleComponent(std::string_view name, bool backslashSeparates) {
    if (name.empty() || name == "." || name == "..") {
        return false;
    }
    for (char c : name) {
        if (c == '/' || c == '\0' || (backslashSeparates && c == '\\')) {
            return false;
        }
    }
    return true;
}

}  // namespace tarnwick::app
