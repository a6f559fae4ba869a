// The name rule: a name from outside (typed by the user, listed by a server or the device, carried
// by a drag or a header) that becomes one component of a path must be exactly one component, or
// it could reach another folder.
#pragma once

#include <cstddef>
#include <string_view>

namespace tarnwick::platform {

// Which characters separate path components where the name is used: "/" everywhere; SMB paths
// take "\" as well.
enum class Separators { slash, slashAndBackslash };

// The most bytes one component may have (NAME_MAX): the longest name a Linux file system and the
// device hold.
inline constexpr std::size_t maxComponentBytes = 255;

// True when the name is one path component: not empty, not "." or "..", no separator and no NUL.
bool isSingleComponent(std::string_view name, Separators separators = Separators::slash);

}  // namespace tarnwick::platform
