// What the fuzz targets share: a check that stops the run with a message when a property that
// must hold does not (the fuzzer then keeps the input that broke it).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace tarnwick::fuzz {

inline void check(bool holds, const char* what) {
    if (!holds) {
        std::fprintf(stderr, "fuzz check failed: %s\n", what);
        std::abort();
    }
}

inline std::string_view text(const unsigned char* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

}  // namespace tarnwick::fuzz
