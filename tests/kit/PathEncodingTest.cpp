// The two encoders of device paths.
#include <gtest/gtest.h>

#include "kit/PathEncoding.h"

namespace tarnwick::kit {
namespace {

using Case = std::pair<const char*, const char*>;

TEST(PathEncoding, Twice) {
    const Case cases[] = {
        {"/", "%252F"},
        {"/Photos/2024", "%252FPhotos%252F2024"},
        {"/My Files/a+b.txt", "%252FMy%2520Files%252Fa%252Bb.txt"},
        {"//", "%252F%252F"},
        {"", ""},
        {"%41", "%252541"},
        {"\xC3\xA9", "%25C3%25A9"},  // é: non-ASCII letters are always encoded
        {"AZaz09-._~", "AZaz09-._~"},
        {"a?b#c&d", "a%253Fb%2523c%2526d"},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(percentEncodePathTwice(in), out) << "input '" << in << "'";
    }
}

TEST(PathEncoding, Resource) {
    const Case cases[] = {
        {"Photos/2024/", "/Photos/2024"},
        {"/My Files/a+b.txt", "/My%20Files/a%2Bb.txt"},
        {"/", "/"},
        {"", "/"},
        {"///a//b///", "/a//b"},
        {"/\xC3\xA9t\xC3\xA9", "/%C3%A9t%C3%A9"},
        {"/100%", "/100%25"},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(percentEncodeResourcePath(in), out) << "input '" << in << "'";
    }
}

}  // namespace
}  // namespace tarnwick::kit
