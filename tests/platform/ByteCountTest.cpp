// Byte counts read the same whatever the process locale: a decimal comma never reaches them.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <string>

#include "platform/ByteCount.h"
#include "tests/support/TestEnv.h"

namespace tarnwick::platform {
namespace {

// A locale whose decimal separator is a comma, compiled from the system's locale sources into
// a scratch folder (LOCPATH), so the test needs no locale installed system-wide.
class CommaLocale {
public:
    CommaLocale() {
        const std::string command = "localedef -i de_DE -f UTF-8 '" + dir_.path().string() +
                                    "/de_DE.UTF-8' >/dev/null 2>&1";
        if (std::system(command.c_str()) != 0) {
            throw std::runtime_error("localedef could not compile de_DE.UTF-8");
        }
        ::setenv("LOCPATH", dir_.path().c_str(), 1);
        if (std::setlocale(LC_NUMERIC, "de_DE.UTF-8") == nullptr) {
            throw std::runtime_error("the compiled de_DE.UTF-8 locale could not be set");
        }
    }
    ~CommaLocale() {
        std::setlocale(LC_NUMERIC, "C");
        ::unsetenv("LOCPATH");
    }

private:
    test::TempDir dir_{"locale"};
};

TEST(FormatByteCount, UsesAPointUnderACommaLocale) {
    const CommaLocale locale;
    ASSERT_EQ(std::string(std::localeconv()->decimal_point), ",");
    struct Case {
        std::int64_t bytes;
        const char* text;
    };
    const Case cases[] = {
        {2'500'000, "2.5 MB"},     {5'000'000, "5 MB"},     {1'234'567'890, "1.23 GB"},
        {1'200'000'000, "1.2 GB"}, {3'000'000'000, "3 GB"}, {-2'500'000, "-2.5 MB"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(formatByteCount(c.bytes), c.text) << c.bytes;
    }
}

}  // namespace
}  // namespace tarnwick::platform
