// A private folder for the targets that decode files: made once per run, emptied before each
// input so that files moved aside by one input never pile up.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "tests/fuzz/FuzzCheck.h"

namespace tarnwick::fuzz {

inline const std::filesystem::path& emptiedFolder() {
    static const std::filesystem::path folder = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "tarnwick-fuzz-XXXXXX");
        check(::mkdtemp(pattern.data()) != nullptr, "a private folder can be made");
        return std::filesystem::path(pattern);
    }();
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        std::filesystem::remove_all(entry.path());
    }
    return folder;
}

// The emptied folder's file of that name, holding these bytes.
inline std::filesystem::path fileHolding(const char* name, std::string_view bytes) {
    const auto file = emptiedFolder() / name;
    std::ofstream(file, std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return file;
}

}  // namespace tarnwick::fuzz
