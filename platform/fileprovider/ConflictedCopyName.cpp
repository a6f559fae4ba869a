// Conflicted-copy names, split at the last dot as a path extension is.
#include "platform/fileprovider/ConflictedCopyName.h"

#include "platform/fileprovider/FileProviderError.h"

namespace tarnwick::fileprovider {

// The first function is plain string work; the second feeds it rising numbers and leaves it to the
// caller's predicate to say which result is in use.
std::string conflictedCopyName(const std::string& name, int number) {
    const std::string mark =
        number > 1 ? " (conflicted copy " + std::to_string(number) + ")" : " (conflicted copy)";
    const auto dot = name.rfind('.');
    // A dot at either end marks no extension, so "notes." becomes "notes. (conflicted copy)",
    // while "a.tar.gz" with number 2 splits at its last dot into "a.tar (conflicted copy 2).gz".
    if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) {
        return name + mark;
    }
    return name.substr(0, dot) + mark + name.substr(dot);
}

std::string freeConflictedCopyName(const std::string& name,
                                   const std::function<bool(const std::string&)>& taken) {
    for (int number = 1; number <= 1000; ++number) {
        auto candidate = conflictedCopyName(name, number);
        if (!taken(candidate)) {
            return candidate;
        }
    }
    throw FileProviderException(FileProviderError::filenameCollision());
}

}  // namespace tarnwick::fileprovider
