// Byte helpers the session tests share: the transfer tests' reproducible pattern and whole-file
// reads and writes, as bytes.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/FileBytes.h"

namespace tarnwick::test {

inline std::vector<std::byte> asBytes(const std::string& text) {
    const auto* first = reinterpret_cast<const std::byte*>(text.data());
    return std::vector<std::byte>(first, first + text.size());
}

inline std::vector<std::byte> patternBytes(std::size_t n, unsigned seed = 7) {
    return asBytes(patternText(n, seed));
}

inline std::vector<std::byte> readBytes(const std::filesystem::path& p) {
    return asBytes(readText(p));
}

inline void writeBytes(const std::filesystem::path& p, const std::vector<std::byte>& bytes) {
    writeText(p, std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace tarnwick::test
