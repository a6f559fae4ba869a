// The name the local content of a file gets when the device's content changed meanwhile:
// "report (conflicted copy).pdf", then "report (conflicted copy 2).pdf" and on while taken.
#pragma once

#include <functional>
#include <string>

namespace tarnwick::fileprovider {

// "<stem> (conflicted copy).<ext>", or "<name> (conflicted copy)" when the name has no
// extension (none either for a name whose only dot leads it, ".bashrc"); with a number n > 1,
// " (conflicted copy n)".
std::string conflictedCopyName(const std::string& name, int number = 1);

// The first of those names that `taken` says is free. Throws FileProviderException
// filenameCollision when the first 1000 are all taken.
std::string freeConflictedCopyName(const std::string& name,
                                   const std::function<bool(const std::string&)>& taken);

}  // namespace tarnwick::fileprovider
