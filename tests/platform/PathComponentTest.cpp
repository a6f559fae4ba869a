// The name rule: which names are one path component, with "/" alone or "/" and "\" as separators.
#include <gtest/gtest.h>

#include "platform/PathComponent.h"

namespace tarnwick::platform {
namespace {

TEST(IsSingleComponent, RefusesWhatCouldReachAnotherFolder) {
    struct Case {
        std::string name;
        bool slashOnly;  // the answer with "/" as the only separator
        bool withBackslash;
    };
    const std::vector<Case> cases = {
        {"a.txt", true, true},
        {".hidden", true, true},
        {"...", true, true},
        {"..a", true, true},
        {" ", true, true},
        {"\xC3\xA9t\xC3\xA9", true, true},
        {"", false, false},
        {".", false, false},
        {"..", false, false},
        {"a/b", false, false},
        {"/", false, false},
        {"../x", false, false},
        {std::string("a\0b", 3), false, false},
        {std::string(1, '\0'), false, false},
        {"a\\b", true, false},
        {"..\\x", true, false},
        {"\\", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(isSingleComponent(c.name), c.slashOnly);
        EXPECT_EQ(isSingleComponent(c.name, Separators::slash), c.slashOnly);
        EXPECT_EQ(isSingleComponent(c.name, Separators::slashAndBackslash), c.withBackslash);
    }
}

}  // namespace
}  // namespace tarnwick::platform
