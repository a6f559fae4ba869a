// The single-component name check.
#include "platform/PathComponent.h"

namespace tarnwick::platform {

bool isSingleComponent(std::string_view name, Separators separators) {
    if (name.empty() || name == "." || name == "..") {
        return false;
    }
    for (const char c : name) {
        if (c == '/' || c == '\0' || (c == '\\' && separators == Separators::slashAndBackslash)) {
            return false;
        }
    }
    return true;
}

}  // namespace tarnwick::platform
