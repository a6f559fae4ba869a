// The peers' settings read from the environment, and scratch folders under the test run's area.
#include "tests/support/TestEnv.h"

#include <cstdlib>
#include <stdexcept>
#include <system_error>

namespace tarnwick::test {

std::string requireEnv(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') {
        throw std::runtime_error(std::string("test peer not available: ") + name +
                                 " is not set (run the tests through scripts/test)");
    }
    return v;
}

TempDir::TempDir(const std::string& prefix) {
    std::filesystem::path base;
    if (const char* t = std::getenv("TARNWICK_TEST_TMP"); t != nullptr && *t != '\0') {
        base = t;
    } else {
        base = std::filesystem::temp_directory_path();
    }
    std::string templ = (base / (prefix + "-XXXXXX")).string();
    if (mkdtemp(templ.data()) == nullptr) {
        throw std::system_error(errno, std::generic_category(), "mkdtemp " + templ);
    }
    path_ = templ;
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::filesystem::path buildDir() {
    if (const char* b = std::getenv("TARNWICK_BUILD_DIR"); b != nullptr && *b != '\0') {
        return b;
    }
    return std::filesystem::current_path();
}

}  // namespace tarnwick::test
