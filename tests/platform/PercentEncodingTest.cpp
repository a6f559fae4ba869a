// The percent-encoder: the unreserved set always kept, a caller's extra characters kept, every
// other byte (controls, NUL, non-ASCII) escaped in upper-case hex.
#include <gtest/gtest.h>

#include "platform/PercentEncoding.h"

namespace tarnwick::platform {
namespace {

TEST(PercentEncode, KeepsTheUnreservedSetAndWhatTheCallerNames) {
    struct Case {
        std::string text;
        std::string alsoKept;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"", "", ""},
        {"AZaz09-._~", "", "AZaz09-._~"},
        {"/My Files/a+b.txt", "", "%2FMy%20Files%2Fa%2Bb.txt"},
        {"/My Files/a+b.txt", "/", "/My%20Files/a%2Bb.txt"},
        {"100%", "", "100%25"},
        {"100%41", "%", "100%41"},
        {"\xC3\xA9t\xC3\xA9", "", "%C3%A9t%C3%A9"},
        {"\xC3\xA9", "\xC3\xA9", "%C3%A9"},  // non-ASCII bytes are never kept
        {std::string("a\0b\n", 4), "", "a%00b%0A"},
        {"http://h:1/a b?q=1#f", ":/?#=", "http://h:1/a%20b?q=1#f"},
        {"\x7F\xFF", "", "%7F%FF"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(percentEncode(c.text, c.alsoKept), c.want);
    }
}

}  // namespace
}  // namespace tarnwick::platform
