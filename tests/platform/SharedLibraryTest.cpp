// Loading a system library by name: its entry points, and the caller's own error for a file that
// does not load or lacks a name.
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>

#include "platform/SharedLibrary.h"

namespace tarnwick::platform {
namespace {

// Both tests hand SharedLibrary failAsCaller as its failure hook, so a failed load or lookup has
// to surface as a CallerError. Having a type of its own lets the catch clause below tell this
// error from other exceptions, which would escape and fail the test.
struct CallerError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

[[noreturn]] void failAsCaller(const std::string& message) {
    throw CallerError(message);
}

TEST(SharedLibraryTest, ResolvedEntryPointIsTheLibrarysFunction) {
    const SharedLibrary library(
        {.file = "libm.so.6", .description = "maths library", .fail = &failAsCaller});
    const auto cosine = library.resolve<double (*)(double)>("cos");
    EXPECT_DOUBLE_EQ(cosine(0.5), std::cos(0.5));
}

TEST(SharedLibraryTest, FailuresAreTheCallersErrorNamingTheLibrary) {
    struct Case {
        const char* file;
        const char* entry;
        std::string expectedStart;
    };
    // The row with a null entry expects the constructor to throw, so resolve is not reached with
    // it.
    const Case cases[] = {
        {"libtarnwick-missing.so.9", nullptr,
         "could not load the test library libtarnwick-missing.so.9: "},
        {"libm.so.6", "tarnwick_no_such_function",
         "the test library libm.so.6 lacks tarnwick_no_such_function"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        try {
            const SharedLibrary library(
                {.file = c.file, .description = "test library", .fail = &failAsCaller});
            library.resolve<void (*)()>(c.entry);
            FAIL() << "no error";
        } catch (const CallerError& e) {
            // rfind with position 0 can match only at the very start, which makes this a prefix
            // check; whatever follows the prefix is left open.
            EXPECT_EQ(std::string(e.what()).rfind(c.expectedStart, 0), 0U) << e.what();
        }
    }
}

}  // namespace
}  // namespace tarnwick::platform
