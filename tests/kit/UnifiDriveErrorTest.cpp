// Message texts and printed forms of the kit's error.
#include <gtest/gtest.h>

#include "kit/UnifiDriveError.h"

namespace tarnwick::kit {
namespace {

struct Case {
    UnifiDriveError error;
    const char* message;
    const char* printed;
};

TEST(UnifiDriveError, MessagesAndPrintedForms) {
    const Case cases[] = {
        {UnifiDriveError::loginFailed(401, "denied"), "login failed (401): denied",
         R"(loginFailed(status: 401, body: "denied"))"},
        {UnifiDriveError::http(404, "/proxy/drive/api/v1/drives", ""),
         "HTTP 404 for /proxy/drive/api/v1/drives: ",
         R"(http(status: 404, path: "/proxy/drive/api/v1/drives", body: ""))"},
        {UnifiDriveError::badResponse("keychain: locked"), "bad response: keychain: locked",
         R"(badResponse("keychain: locked"))"},
        {UnifiDriveError::driveNotFound("Photos"), "drive not found: Photos",
         R"(driveNotFound("Photos"))"},
        {UnifiDriveError::uploadRejected("size 3 != 4"), "upload rejected: size 3 != 4",
         R"(uploadRejected("size 3 != 4"))"},
        {UnifiDriveError::missingCSRF(), "login succeeded but no CSRF token in response headers",
         "missingCSRF"},
        {UnifiDriveError::http(500, "/p?q=\"x\"", "line1\nline2\t\\ \x01"),
         "HTTP 500 for /p?q=\"x\": line1\nline2\t\\ \x01",
         R"(http(status: 500, path: "/p?q=\"x\"", body: "line1\nline2\t\\ \u{1}"))"},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(c.error.what(), c.message);
        EXPECT_EQ(c.error.errorDescription(), c.message);
        EXPECT_EQ(c.error.describe(), c.printed);
    }
}

TEST(UnifiDriveError, BodiesAreCutToTwoHundredCharacters) {
    std::string body300(300, 'x');
    auto login = UnifiDriveError::loginFailed(401, body300);
    EXPECT_EQ(std::string(login.what()), "login failed (401): " + std::string(200, 'x'));
    ASSERT_TRUE(login.as<UnifiDriveError::LoginFailed>());
    EXPECT_EQ(login.as<UnifiDriveError::LoginFailed>()->body, body300);  // payload stays whole
    EXPECT_NE(login.describe().find(body300), std::string::npos);        // printed form too

    // The 200th character is two bytes (é), then a combining acute accent on the 201st position
    // would join with it: whole characters, never bytes or code points.
    std::string multi = std::string(199, 'a') + "\xC3\xA9" + "tail";
    EXPECT_EQ(std::string(UnifiDriveError::http(400, "/p", multi).what()),
              "HTTP 400 for /p: " + std::string(199, 'a') + "\xC3\xA9");
    std::string combining = std::string(199, 'a') + "e\xCC\x81" + "tail";  // e + U+0301
    EXPECT_EQ(std::string(UnifiDriveError::http(400, "/p", combining).what()),
              "HTTP 400 for /p: " + std::string(199, 'a') + "e\xCC\x81");

    // Paths and other texts are written whole.
    std::string longPath = "/" + std::string(400, 'p');
    EXPECT_EQ(std::string(UnifiDriveError::http(404, longPath, "").what()),
              "HTTP 404 for " + longPath + ": ");
    EXPECT_EQ(std::string(UnifiDriveError::badResponse(body300).what()),
              "bad response: " + body300);
}

TEST(UnifiDriveError, CasesAndStatus) {
    EXPECT_EQ(UnifiDriveError::http(503, "/p", "").status(), 503);
    EXPECT_EQ(UnifiDriveError::loginFailed(401, "").status(), 401);
    EXPECT_FALSE(UnifiDriveError::badResponse("x").status());
    EXPECT_TRUE(UnifiDriveError::missingCSRF().is<UnifiDriveError::MissingCSRF>());
    EXPECT_EQ(UnifiDriveError::driveNotFound("a"), UnifiDriveError::driveNotFound("a"));
    EXPECT_FALSE(UnifiDriveError::driveNotFound("a") == UnifiDriveError::badResponse("a"));
    try {
        throw UnifiDriveError::badResponse("no HTTP response");
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "bad response: no HTTP response");
    }
}

TEST(UnifiDriveError, BodyTextKeepsOnlyValidUtf8) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain", "plain"},
        {"", ""},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"bad \xFF byte", ""},
        {"cut \xC3", ""},
        {"overlong \xC0\xAF", ""},
        {"surrogate \xED\xA0\x80", ""},
    };
    for (const auto& [bytes, text] : cases) {
        EXPECT_EQ(UnifiDriveError::bodyText(bytes), text);
    }
    auto e = UnifiDriveError::http(500, "/p", UnifiDriveError::bodyText("\xFF"));
    EXPECT_STREQ(e.what(), "HTTP 500 for /p: ");
}

}  // namespace
}  // namespace tarnwick::kit
