// Unpredictable identifiers for sessions, tokens, uploads and drives.
#pragma once

#include <string>

namespace tarnwick::emulator {

// n random bytes from the kernel, as 2n lower-case hexadecimal digits.
std::string randomHex(size_t bytes);
// A random version 4 UUID in lower case.
std::string randomUUID();

}  // namespace tarnwick::emulator
