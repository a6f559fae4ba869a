// The strict scalar decoders and the place a failure is reported at.
#include <gtest/gtest.h>

#include "kit/Drive.h"
#include "kit/JsonStrict.h"

namespace tarnwick::kit {
namespace {

using json::Json;

struct IntCase {
    const char* text;
    bool ok;
    std::int64_t value;
};

TEST(JsonStrict, Int64AcceptsOnlyIntegersThatFit) {
    const IntCase cases[] = {
        {"0", true, 0},
        {"-5", true, -5},
        {"9223372036854775807", true, INT64_MAX},
        {"-9223372036854775808", true, INT64_MIN},
        {"9223372036854775808", false, 0},   // one past the signed range
        {"18446744073709551616", false, 0},  // past unsigned 64 bits: parsed as a float
        {"1.5", false, 0},
        {"1.0", false, 0},
        {"1e3", false, 0},
        {"\"12\"", false, 0},
        {"true", false, 0},
        {"null", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Json v = json::parse(c.text);
        if (c.ok) {
            EXPECT_EQ(json::decode<std::int64_t>(v), c.value);
        } else {
            EXPECT_THROW(json::decode<std::int64_t>(v), DecodingError);
        }
    }
}

TEST(JsonStrict, NoCoercionBetweenTypes) {
    EXPECT_THROW(json::decode<bool>(json::parse("1")), DecodingError);
    EXPECT_THROW(json::decode<bool>(json::parse("\"true\"")), DecodingError);
    EXPECT_THROW(json::decode<std::string>(json::parse("12")), DecodingError);
    EXPECT_EQ(json::decode<std::string>(json::parse("\"12\"")), "12");
    EXPECT_TRUE(json::decode<bool>(json::parse("true")));
}

TEST(JsonStrict, FailureNamesItsPlace) {
    const char* text = R"({"drives":[{"id":"a","name":"A","type":"t"},{"id":1}]})";
    try {
        json::required<std::vector<Drive>>(json::parse(text), "drives");
        FAIL() << "decoded";
    } catch (const DecodingError& e) {
        EXPECT_EQ(e.path(), "drives[1].id");
        EXPECT_EQ(std::string(e.what()), "drives[1].id: expected a string, found number");
    }
}

TEST(JsonStrict, SyntaxErrorsAreDecodingErrors) {
    EXPECT_THROW(json::parse("{"), DecodingError);
    EXPECT_THROW(json::parse(""), DecodingError);
    EXPECT_THROW(json::parse("\"\xff\""), DecodingError);  // invalid UTF-8 inside a string
}

}  // namespace
}  // namespace tarnwick::kit
