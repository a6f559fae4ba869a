// The three tus requests' reading of the device's answers, byte for byte from a raw server:
// where the upload id comes from, which offsets count, and that the id cannot change the target.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <system_error>

#include "kit/UnifiDriveClient.h"
#include "kit/UnifiDriveError.h"
#include "tests/support/FileBytes.h"
#include "tests/support/RawHttpServer.h"
#include "tests/support/TestEnv.h"

namespace tarnwick::test {
namespace {

using kit::UnifiDriveError;

std::string describeFailure(const std::function<void()>& call) {
    try {
        call();
    } catch (const UnifiDriveError& e) {
        return e.describe();
    }
    return "no error";
}

TEST(TusRequestTest, TheUploadIDIsTheLastSegmentOfLocation) {
    struct Case {
        std::string location;
        std::string id;     // empty: refused
        std::string error;  // the refusal
    };
    const Case cases[] = {
        {"http://127.0.0.1:1/proxy/drive/api/v1/files/abc/", "abc", ""},
        {"/proxy/drive/api/v1/files/0f3a9", "0f3a9", ""},
        {"/", "", "badResponse(\"no file id in Location: /\")"},
        {"/proxy/drive/api/v1/files/..", "", "badResponse(\"unusable tus upload id: ..\")"},
        // The device's own escape is its id's spelling and stays as it is.
        {"/proxy/drive/api/v1/files/a%20b", "a%20b", ""},
        {"/proxy/drive/api/v1/files/up?x=1", "", "badResponse(\"unusable tus upload id: up?x=1\")"},
        {"/proxy/drive/api/v1/files/up#x", "", "badResponse(\"unusable tus upload id: up#x\")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.location);
        RawHttpServer server([&](const RawRequest&) {
            return RawHttpServer::answer(201, {{"Location", c.location}});
        });
        kit::UnifiDriveClient client(server.baseUrl(), "u", "p", "local", false);
        if (c.id.empty()) {
            EXPECT_EQ(describeFailure([&] { client.tusCreate(10, "filename YQ=="); }), c.error);
        } else {
            EXPECT_EQ(client.tusCreate(10, "filename YQ=="), c.id);
        }
        const auto sent = server.requests();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].header("Tus-Resumable"), "1.0.0");
        EXPECT_EQ(sent[0].header("Upload-Length"), "10");
        EXPECT_EQ(sent[0].header("Upload-Metadata"), "filename YQ==");
    }
    RawHttpServer refused([](const RawRequest&) { return RawHttpServer::answer(200, {}, "nope"); });
    kit::UnifiDriveClient client(refused.baseUrl(), "u", "p", "local", false);
    EXPECT_EQ(describeFailure([&] { client.tusCreate(1, ""); }),
              "http(status: 200, path: \"/proxy/drive/api/v1/files\", body: \"nope\")");
}

TEST(TusRequestTest, TheDevicesOffsetIsReadStrictly) {
    struct Case {
        int status;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string result;  // the offset, or the refusal
    };
    const std::string invalid = "badResponse(\"invalid Upload-Offset header on tus HEAD\")";
    const Case cases[] = {
        {200, {{"Upload-Offset", "4096"}}, "4096"},
        {204, {{"Upload-Offset", "+7"}}, "7"},
        {204, {{"Upload-Offset", "-1"}}, invalid},
        {204, {{"Upload-Offset", "12ab"}}, invalid},
        {200, {}, invalid},
        {404, {}, "0"},
        {410, {{"Upload-Offset", "99"}}, "0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        RawHttpServer server(
            [&](const RawRequest&) { return RawHttpServer::answer(c.status, c.headers); });
        kit::UnifiDriveClient client(server.baseUrl(), "u", "p", "local", false);
        std::string got;
        try {
            got = std::to_string(client.tusOffset("abc"));
        } catch (const UnifiDriveError& e) {
            got = e.describe();
        }
        EXPECT_EQ(got, c.result);
    }
}

TEST(TusRequestTest, APatchWithoutAnOffsetHeaderAdvancesByItsLength) {
    RawHttpServer server([](const RawRequest&) { return RawHttpServer::answer(204); });
    kit::UnifiDriveClient client(server.baseUrl(), "u", "p", "local", false);
    EXPECT_EQ(client.tusPatch("abc", 100, "hello"), 105);
    const auto sent = server.requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "PATCH");
    EXPECT_EQ(sent[0].target, "/proxy/drive/api/v1/files/abc");
    EXPECT_EQ(sent[0].header("Upload-Offset"), "100");
    EXPECT_EQ(sent[0].header("Content-Type"), "application/offset+octet-stream");
    EXPECT_EQ(sent[0].header("Content-Length"), "5");
    EXPECT_EQ(sent[0].body, "hello");
}

TEST(TusRequestTest, APatchFromAFileSendsTheBytesAtItsOffset) {
    TempDir dir{"tus-request"};
    // Larger than one buffer of the transport, so that the body is read in several pieces.
    const std::string bytes = patternText(300 * 1024);
    writeText(dir.path() / "f.bin", bytes);
    const int fd = ::open((dir.path() / "f.bin").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    RawHttpServer server([](const RawRequest&) { return RawHttpServer::answer(204); });
    kit::UnifiDriveClient client(server.baseUrl(), "u", "p", "local", false);
    EXPECT_EQ(client.tusPatchFromFile("abc", 1000, fd, 200 * 1024), 1000 + 200 * 1024);
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].header("Upload-Offset"), "1000");
    EXPECT_EQ(server.requests()[0].header("Content-Length"), std::to_string(200 * 1024));
    EXPECT_TRUE(server.requests()[0].body == bytes.substr(1000, 200 * 1024));

    // A file that ends before the announced length fails the request instead of sending less.
    EXPECT_THROW(client.tusPatchFromFile("abc", 300 * 1024 - 10, fd, 100), std::system_error);
    ::close(fd);
}

// The id goes into the target as the device spelt it: an escape in it is not encoded again (the
// device would not know "a%2520b"), and what a URL may not hold is escaped as in any target.
// An id that could leave its segment (a "/", or a "?" or "#" ending the path) is refused.
TEST(TusRequestTest, AnUploadIDStaysOneSegmentOfTheTargetAsTheDeviceSpeltIt) {
    RawHttpServer server([](const RawRequest&) {
        return RawHttpServer::answer(204, {{"Upload-Offset", "1"}});
    });
    kit::UnifiDriveClient client(server.baseUrl(), "u", "p", "local", false);
    const std::pair<std::string, std::string> sent[] = {
        {"a%20b", "/proxy/drive/api/v1/files/a%20b"},
        {"a b", "/proxy/drive/api/v1/files/a%20b"},
        {"0f3a9", "/proxy/drive/api/v1/files/0f3a9"},
    };
    for (const auto& [id, target] : sent) {
        SCOPED_TRACE(id);
        client.tusOffset(id);
        client.tusPatch(id, 0, "x");
        const auto requests = server.requests();
        ASSERT_GE(requests.size(), 2u);
        EXPECT_EQ(requests[requests.size() - 2].target, target);
        EXPECT_EQ(requests.back().target, target);
    }
    const std::size_t before = server.requests().size();
    for (const std::string bad : {"", ".", "..", "a/b", "a?c", "b#d", "?", "#"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(describeFailure([&] { client.tusOffset(bad); }),
                  "badResponse(\"unusable tus upload id: " + bad + "\")");
        EXPECT_EQ(describeFailure([&] { client.tusPatch(bad, 0, "x"); }),
                  "badResponse(\"unusable tus upload id: " + bad + "\")");
    }
    EXPECT_EQ(server.requests().size(), before);
}

}  // namespace
}  // namespace tarnwick::test
