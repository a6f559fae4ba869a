// File contents as text for the transfer tests: a reproducible pattern of every byte value, and
// whole-file reads and writes to compare both ends of a transfer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace tarnwick::test {

// Not periodic at any chunk or block size the tests use, so that a chunk sent at the wrong
// offset shows.
inline std::string patternText(std::size_t size, std::uint32_t seed = 11) {
    std::string s(size, '\0');
    std::uint32_t x = seed;
    for (auto& c : s) {
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>(x >> 24);
    }
    return s;
}

inline std::string readText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// The folders on the way are made, so that a test can lay out a tree in one call a file.
inline void writeText(const std::filesystem::path& path, const std::string& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

}  // namespace tarnwick::test
