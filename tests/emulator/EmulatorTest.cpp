// The emulator's strict rules, pinned with plain HTTP requests: sessions and tokens, the two
// path encodings, strict bodies, the Recycle Bin, tus with its checksum, ranged download and
// one case of each fault hook.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <zlib.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "tests/support/DriveEmulator.h"
#include "tests/support/FileBytes.h"

namespace fs = std::filesystem;
using nlohmann::json;
using tarnwick::test::DriveEmulator;
using tarnwick::test::DriveEmulatorOptions;
using tarnwick::test::readText;
using tarnwick::test::RequestKind;
using tarnwick::test::writeText;

namespace {

// Each three bytes become one 24-bit number that is cut into four 6-bit indexes into the alphabet.
// A shorter tail is padded with "=". For "y" (121) the indexes are 30 and 16, which gives "eQ==".
std::string base64(const std::string& in) {
    static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    // Writing i + 2 < size rather than size - 2 keeps the unsigned arithmetic from wrapping on
    // inputs shorter than two bytes. After the loop 0, 1 or 2 bytes are left, and none are left
    // for empty input.
    for (; i + 2 < in.size(); i += 3) {
        // The uint8_t casts matter where char is signed: a byte of 0x80 or more, as in "é", would
        // otherwise be sign-extended and spoil the upper bits of v.
        const uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
        out += {a[v >> 18], a[(v >> 12) & 63], a[(v >> 6) & 63], a[v & 63]};
    }
    if (i + 1 == in.size()) {
        const uint32_t v = uint8_t(in[i]) << 16;
        out += {a[v >> 18], a[(v >> 12) & 63], '=', '='};
    } else if (i + 2 == in.size()) {
        const uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
        out += {a[v >> 18], a[(v >> 12) & 63], a[(v >> 6) & 63], '='};
    }
    return out;
}

// Gives the CRC-32 as eight lower-case hex digits with leading zeros, so empty data gives
// "00000000". The ninth byte of buf holds the terminating NUL.
std::string crcOf(const std::string& data) {
    char buf[9];
    std::snprintf(
        buf, sizeof buf, "%08lx",
        crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
    return buf;
}

// A logged-in client: the cookie and token of one session, requests sent with raw targets.
class Session {
public:
    // The session keeps a reference to the emulator, so the emulator has to outlive it. The base
    // URL and certificate path are read once here, so a later change to either does not reach this
    // client.
    explicit Session(DriveEmulator& emu) : emu_(emu), cli_(emu.baseURL()) {
        // The client must not encode targets itself. The tests write their percent escapes by
        // hand, and a target like "%252F" has to reach the server byte for byte for the encoding
        // checks to mean anything.
        cli_.set_url_encode(false);
        if (emu.https()) {
            // Trusting the emulator's own certificate as the authority lets the normal TLS
            // verification stay switched on.
            cli_.set_ca_cert_path(emu.certificatePath().c_str());
        }
    }

    httplib::Result login() { return login(emu_.username(), emu_.password()); }
    // Posts directly instead of through send(), so an old cookie or token is not sent along. Only
    // a 200 replaces the stored cookie and token; after a refused login the earlier ones stay in
    // use.
    httplib::Result login(const std::string& user, const std::string& password) {
        auto r =
            cli_.Post("/api/auth/login", json{{"username", user}, {"password", password}}.dump(),
                      "application/json");
        if (r && r->status == 200) {
            // A missing header reads as an empty string, so a login answer without X-Csrf-Token
            // leaves the token empty and send() then omits that header.
            token = r->get_header_value("X-Csrf-Token");
            const std::string c = r->get_header_value("Set-Cookie");
            // Only the name=value part goes back to the server, so the attributes after the first
            // semicolon are cut: "TOKEN=abc; Path=/" becomes "TOKEN=abc". Without a semicolon,
            // find gives npos and the whole value is kept.
            cookie = c.substr(0, c.find(';'));
        }
        return r;
    }

    // The requests of the other helpers, login apart, go through here. Cookie, token and type are
    // added only when they are set, so a test leaves a header out by clearing the field. A broken
    // connection gives a Result that is false, and such a Result must not be dereferenced.
    httplib::Result send(const std::string& method, const std::string& target,
                         const std::string& body = {}, const std::string& type = {},
                         httplib::Headers extra = {}) {
        httplib::Request req;
        req.method = method;
        req.path = target;
        // Headers is a multimap, so the emplace calls below add to what the caller passed and do
        // not replace it. A caller that passes its own Cookie while the field is set would send
        // two.
        req.headers = std::move(extra);
        if (!cookie.empty()) {
            req.headers.emplace("Cookie", cookie);
        }
        if (!token.empty()) {
            req.headers.emplace("X-CSRF-Token", token);
        }
        if (!type.empty()) {
            req.headers.emplace("Content-Type", type);
        }
        req.body = body;
        return cli_.send(req);
    }
    httplib::Result get(const std::string& target, httplib::Headers extra = {}) {
        return send("GET", target, {}, {}, std::move(extra));
    }

    // A tus upload of content into folder ("/" or "/a/b/") as name; returns the upload's path.
    std::string tusCreate(const std::string& folder, const std::string& name, int64_t length,
                          const std::string& checksum, const std::string& drive = "Media") {
        // The metadata is a comma-separated list of a key, a space and a base64 value. Neither
        // separator occurs in base64, so a file name with commas, spaces or non-ASCII bytes cannot
        // break the list.
        const std::string meta = "filename " + base64(name) + ",dir " + base64(folder) +
                                 ",task-id " + base64("6E0C5B1A-6F7E-4C1B-9D55-0B3C1E2F4A5B") +
                                 ",modify-time " + base64("2024-05-01T12:34:56Z") +
                                 ",shared-drive " + base64(drive) + ",checksum " + base64(checksum);
        // Creation only announces the total length; the content follows through tusPatch(). The
        // upload counts as complete once its offset reaches this Upload-Length.
        auto r = send("POST", "/proxy/drive/api/v1/files", {}, {},
                      {{"Tus-Resumable", "1.0.0"},
                       {"Upload-Length", std::to_string(length)},
                       {"Upload-Metadata", meta}});
        if (!r || r->status != 201) {
            // ASSERT macros need a function returning void, so this records a failure without
            // stopping the test, and the caller goes on with an empty path. The status -1 stands
            // for no answer at all.
            ADD_FAILURE() << "tus creation failed: " << (r ? r->status : -1);
            return {};
        }
        const std::string loc = r->get_header_value("Location");
        // Location may be a full URL, while send() wants a bare target, so everything before
        // "/proxy/" is dropped. If that part were absent, substr would throw std::out_of_range.
        return loc.substr(loc.find("/proxy/"));
    }
    // The offset must equal the number of bytes the server already holds; another value is
    // answered with 409. The caller passes it explicitly, so tests can also resume after a broken
    // chunk.
    httplib::Result tusPatch(const std::string& path, int64_t offset, const std::string& data) {
        return send("PATCH", path, data, "application/offset+octet-stream",
                    {{"Tus-Resumable", "1.0.0"}, {"Upload-Offset", std::to_string(offset)}});
    }

    // Cookie and token are public so that tests can blank them, swap them or copy them from
    // another session.
    std::string cookie;
    std::string token;

private:
    DriveEmulator& emu_;
    httplib::Client cli_;
};

// GoogleTest builds a new fixture object for each test, so each one starts with its own emulator,
// an empty drive and a logged-in session. Nothing carries over from test to test.
class Emulator : public ::testing::Test {
protected:
    // Plain HTTP, one user and one drive whose name "Media" differs from its id "m1", so a mix-up
    // of the two shows up. The emulator is declared first because s and media are built from it,
    // and members are destroyed in reverse order.
    DriveEmulator emu{
        DriveEmulatorOptions{false, {{"alice", "alice-password"}}, {{"Media", "m1"}}}};
    Session s{emu};
    fs::path media = emu.drivePath("Media");
    // A fatal failure in SetUp makes GoogleTest skip the test body, so a failed login is reported
    // once and not as a row of 401 errors.
    void SetUp() override { ASSERT_EQ(s.login()->status, 200); }
};

TEST_F(Emulator, LoginAnswersTokenAndCookieAndRefusesBadCredentials) {
    Session other(emu);
    auto ok = other.login();
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 200);
    EXPECT_FALSE(other.token.empty());
    // Searching backwards from position 0 can only match at the very start, so this tests for a
    // prefix.
    EXPECT_EQ(other.cookie.rfind("TOKEN=", 0), 0u);
    EXPECT_FALSE(ok->has_header("x-updated-csrf-token"));

    // A wrong password and an unknown user both get 401. Bodies that are incomplete, not JSON or
    // sent as text/plain get 400, the last one even though its credentials are right.
    Session wrong(emu);
    EXPECT_EQ(wrong.login("alice", "nope")->status, 401);
    EXPECT_EQ(wrong.login("mallory", "alice-password")->status, 401);
    EXPECT_EQ(wrong.send("POST", "/api/auth/login", R"({"username":"alice"})", "application/json")
                  ->status,
              400);
    EXPECT_EQ(wrong.send("POST", "/api/auth/login", "not json", "application/json")->status, 400);
    EXPECT_EQ(wrong
                  .send("POST", "/api/auth/login",
                        R"({"username":"alice","password":"alice-password"})", "text/plain")
                  ->status,
              400);
    // The request log never shows the password.
    for (const auto& r : emu.requests(RequestKind::login)) {
        // The log also holds refused logins, among them the text/plain one that carried the real
        // password, so the password has to be hidden whether or not the body was accepted.
        EXPECT_EQ(r.body.find("alice-password"), std::string::npos) << r.body;
    }
}

TEST_F(Emulator, EveryDriveCallNeedsTheCookieAndTheCurrentToken) {
    // The targets cover the drive list, a folder listing, a single record, folder creation and the
    // trash listing. Only the last row of cases lets them through, so the folder "new" is created
    // once.
    const std::vector<std::pair<std::string, std::string>> calls = {
        {"GET", "/proxy/drive/api/v1/drives"},
        {"GET", "/proxy/drive/api/v2/drives/m1/files/%252F/children"},
        {"GET", "/proxy/drive/api/v2/drives/m1/files/%252F"},
        {"POST", "/proxy/drive/api/v1/resources/shared/Media/new?override=true"},
        {"GET", "/proxy/drive/api/v2/drives/m1/files/%252F%252F/children?rootType=trash"},
    };
    struct Case {
        const char* name;
        bool cookie;
        std::string token;
        int status;
    };
    // The rows combine cookie and token so that each is also tested alone. The wrong token has the
    // form of a UUID, so it is refused for its value and not merely for its shape.
    const std::vector<Case> cases = {
        {"neither", false, "", 401},
        {"token without cookie", false, s.token, 401},
        {"cookie without token", true, "", 401},
        {"cookie with a wrong token", true, "00000000-0000-4000-8000-000000000000", 401},
        {"both", true, s.token, 200},
    };
    for (const auto& c : cases) {
        for (const auto& [method, target] : calls) {
            // A session that never logged in has no state of its own; cookie and token come only
            // from the row. The good values belong to the fixture's session, which stays
            // untouched.
            Session t(emu);
            t.cookie = c.cookie ? s.cookie : "";
            t.token = c.token;
            auto r = t.send(method, target);
            ASSERT_TRUE(r);
            EXPECT_EQ(r->status, c.status) << c.name << ": " << method << " " << target;
        }
    }
}

// Version 2 encodes the whole path twice, slashes included: "/My Files" becomes "%2FMy%20Files"
// and then "%252FMy%2520Files". Version 1 encodes each part once and leaves the slashes between
// them as they are. A path in the other form has to miss, even though it names an existing file.
TEST_F(Emulator, PathsAreFoundOnlyInTheirOwnEncoding) {
    writeText(media / "My Files" / "a+b é.txt", "x");
    struct Case {
        std::string method;
        std::string target;
        int status;
    };
    // The order matters: the one DELETE that succeeds stands last, because the rows before it need
    // the file in place to show that their 404 comes from the spelling. Paths with a dot-dot part
    // get 400 instead, in either version.
    const std::vector<Case> cases = {
        // version 2: the path encoded twice, as one segment
        {"GET",
         "/proxy/drive/api/v2/drives/m1/files/%252FMy%2520Files%252Fa%252Bb%2520%25C3%25A9.txt",
         200},
        {"GET", "/proxy/drive/api/v2/drives/m1/files/%252FMy%2520Files/children", 200},
        {"GET", "/proxy/drive/api/v2/drives/m1/files/%2FMy%20Files%2Fa%2Bb%20%C3%A9.txt", 404},
        {"GET", "/proxy/drive/api/v2/drives/m1/files/%252FMy%20Files/children", 404},
        {"GET", "/proxy/drive/api/v2/drives/m1/files/%252FMy+Files/children", 404},
        {"GET", "/proxy/drive/api/v2/drives/Media/files/%252F/children", 404},  // a name is no id
        {"GET", "/proxy/drive/api/v2/drives/m1/files/%252F..%252Fetc/children", 400},
        // escapes the client's encoder never writes: lower-case hex, an unreserved character
        {"GET",
         "/proxy/drive/api/v2/drives/m1/files/%252FMy%2520Files%252Fa%252Bb%2520%25c3%25a9.txt",
         404},
        {"GET",
         "/proxy/drive/api/v2/drives/m1/files/%252FMy%2520Files%252Fa%252Bb%2520%25C3%25A9.tx%2574",
         404},
        {"GET",
         "/proxy/drive/api/v2/drives/m1/files/%252FMy%2520Files%252F%2561%252Bb%2520%25C3%25A9.txt",
         404},
        {"GET", "/proxy/drive/api/v2/drives/m1/files/%252F%254Dy%2520Files/children", 404},
        // version 1: a slash-separated path encoded once
        {"DELETE",
         "/proxy/drive/api/v1/resources/shared/Media/My%2520Files/a%252Bb%2520%25C3%25A9.txt", 404},
        {"DELETE", "/proxy/drive/api/v1/resources/shared/Media/My%20Files%2Fa%2Bb%20%C3%A9.txt",
         404},
        {"DELETE", "/proxy/drive/api/v1/resources/shared/Media/My%20Files/%2E%2E/x", 400},
        {"DELETE", "/proxy/drive/api/v1/resources/shared/m1/My%20Files/a%2Bb%20%C3%A9.txt", 404},
        {"DELETE", "/proxy/drive/api/v1/resources/shared/Media/My%20Files/a%2Bb%20%C3%A9.txt", 200},
    };
    for (const auto& c : cases) {
        auto r = s.send(c.method, c.target);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status) << c.method << " " << c.target << ": " << r->body;
    }
    // The last row really removed the file, so its 200 was not just a polite answer.
    EXPECT_FALSE(fs::exists(media / "My Files" / "a+b é.txt"));
    // The log keeps the target exactly as sent.
    const auto logged = emu.requests(RequestKind::remove);
    ASSERT_FALSE(logged.empty());
    // The last row is the latest remove request, so its record must carry the same percent
    // escapes, neither decoded nor written anew.
    EXPECT_EQ(logged.back().target, cases.back().target);
}

TEST_F(Emulator, NamesAreKeptAsGivenWithoutNormalisation) {
    // "é" precomposed and decomposed are two names on the device.
    ASSERT_EQ(
        s.send("POST", "/proxy/drive/api/v1/resources/shared/Media/%C3%A9?override=true")->status,
        200);
    ASSERT_EQ(
        s.send("POST", "/proxy/drive/api/v1/resources/shared/Media/e%CC%81?override=true")->status,
        200);
    // The first name is the two bytes C3 A9, the second is the letter e followed by the combining
    // accent CC 81. Both are shown as "é", but they must end up as separate folders.
    EXPECT_TRUE(fs::is_directory(media / "\xC3\xA9"));
    EXPECT_TRUE(fs::is_directory(media / "e\xCC\x81"));
    auto list = json::parse(s.get("/proxy/drive/api/v2/drives/m1/files/%252F/children")->body);
    // If either name were normalised on the way, the second creation would hit the first folder,
    // still answer 200 because of override=true, and leave one entry here instead of two.
    EXPECT_EQ(list["files"].size(), 2u);
}

TEST_F(Emulator, ListingsGiveTheRecordsAndRefuseWhatIsNoFolder) {
    writeText(media / "b.txt", "hello");
    fs::create_directories(media / "a" / "inner");
    // Sorting by isDir descending puts folders before files, which is what makes the fixed indexes
    // 0 and 1 below reliable.
    auto r = s.get("/proxy/drive/api/v2/drives/m1/files/%252F/children?orderBy=isDir%20desc");
    ASSERT_EQ(r->status, 200);
    const json files = json::parse(r->body)["files"];
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0]["name"], "a");
    EXPECT_EQ(files[0]["isDir"], true);
    // The single folder "inner" is what is counted here.
    EXPECT_EQ(files[0]["numDirs"], 1);
    EXPECT_EQ(files[1]["name"], "b.txt");
    EXPECT_EQ(files[1]["size"], 5);
    EXPECT_EQ(files[1]["extension"], "txt");
    EXPECT_TRUE(files[1]["modifyTime"].is_string());

    auto drives = json::parse(s.get("/proxy/drive/api/v1/drives")->body);
    ASSERT_EQ(drives["drives"].size(), 1u);
    EXPECT_EQ(drives["drives"][0]["id"], "m1");
    EXPECT_EQ(drives["drives"][0]["name"], "Media");
    // Usage is the sum of the file contents: the 5 bytes of "hello", with nothing added for the
    // two folders.
    EXPECT_EQ(drives["drives"][0]["usage"], 5);

    // Asking for the children of a file is answered like a missing path, with 404. An unsupported
    // orderBy is a malformed request, hence 400.
    EXPECT_EQ(s.get("/proxy/drive/api/v2/drives/m1/files/%252Fb.txt/children")->status, 404);
    EXPECT_EQ(s.get("/proxy/drive/api/v2/drives/m1/files/%252Fnone")->status, 404);
    EXPECT_EQ(s.get("/proxy/drive/api/v2/drives/m1/files/%252F/children?orderBy=name")->status,
              400);
}

TEST_F(Emulator, SymbolicLinksLeadNowhereOutsideTheDrive) {
    // The target lies under the emulator's root but beside the drive folder, so following a link
    // would really leave the drive while the files stay within the test's own directory.
    const fs::path outside = emu.root() / "outside";
    writeText(outside / "secret.txt", "secret");
    fs::create_directory_symlink(outside, media / "link");
    fs::create_symlink(outside / "secret.txt", media / "file-link");
    // The link itself may be seen, but it is reported as a symlink and not as a folder, although
    // its target is a directory. A client that walks folders therefore does not descend into it.
    auto node = json::parse(s.get("/proxy/drive/api/v2/drives/m1/files/%252Flink")->body);
    EXPECT_EQ(node["isSymlink"], true);
    EXPECT_EQ(node["isDir"], false);
    // Listing the link, reading a file beneath it, downloading through a file link and creating a
    // folder behind it all end in 404, as if nothing were there.
    EXPECT_EQ(s.get("/proxy/drive/api/v2/drives/m1/files/%252Flink/children")->status, 404);
    EXPECT_EQ(s.get("/proxy/drive/api/v2/drives/m1/files/%252Flink%252Fsecret.txt")->status, 404);
    EXPECT_EQ(s.get("/proxy/drive/api/v2/drives/m1/files/%252Ffile-link/content")->status, 404);
    EXPECT_EQ(
        s.send("POST", "/proxy/drive/api/v1/resources/shared/Media/link/x?override=true")->status,
        404);
    // The status alone would not show a folder made before the refusal, so the target directory is
    // checked as well.
    EXPECT_FALSE(fs::exists(outside / "x"));
}

TEST_F(Emulator, RenameAndCopyBodiesAreCheckedStrictly) {
    writeText(media / "a.txt", "A");
    // Rename belongs to version 1 and names both ends as "/shared/", drive name and path. Copy
    // belongs to version 2 and takes a drive id with an absolute path, plus an asyncId in the
    // query.
    const std::string rename =
        "/proxy/drive/api/v1/resources/batch-operation?action=rename&override=false";
    const std::string copy =
        "/proxy/drive/api/v2/"
        "file-batch-operation?action=copy&override=false&rename=true&asyncId=0E0C5B1A-6F7E-4C1B-"
        "9D55-0B3C1E2F4A5B";
    struct Case {
        const char* name;
        std::string target;
        std::string body;
        std::string type;
        int status;
    };
    // The rows share one drive and run in order. The refused ones must leave a.txt alone; then it
    // is renamed to b.txt, copied to c.txt and copied again to "c (1).txt" because rename=true.
    // The final rename onto c.txt collides and gets 409 because override=false.
    const std::vector<Case> cases = {
        {"rename: not JSON", rename, "{", "application/json", 400},
        {"rename: no srcDsts", rename, R"({})", "application/json", 400},
        {"rename: empty srcDsts", rename, R"({"srcDsts":[]})", "application/json", 400},
        {"rename: src a number", rename, R"({"srcDsts":[{"src":1,"dst":"/shared/Media/b.txt"}]})",
         "application/json", 400},
        {"rename: no /shared/", rename,
         R"({"srcDsts":[{"src":"/Media/a.txt","dst":"/shared/Media/b.txt"}]})", "application/json",
         400},
        {"rename: dot-dot", rename,
         R"({"srcDsts":[{"src":"/shared/Media/a.txt","dst":"/shared/Media/../b.txt"}]})",
         "application/json", 400},
        {"rename: wrong type", rename,
         R"({"srcDsts":[{"src":"/shared/Media/a.txt","dst":"/shared/Media/b.txt"}]})", "text/plain",
         400},
        {"rename: wrong action", "/proxy/drive/api/v1/resources/batch-operation?action=move",
         R"({"srcDsts":[{"src":"/shared/Media/a.txt","dst":"/shared/Media/b.txt"}]})",
         "application/json", 400},
        {"rename: unknown drive", rename,
         R"({"srcDsts":[{"src":"/shared/Nope/a.txt","dst":"/shared/Nope/b.txt"}]})",
         "application/json", 404},
        {"rename: missing source", rename,
         R"({"srcDsts":[{"src":"/shared/Media/none","dst":"/shared/Media/b.txt"}]})",
         "application/json", 404},
        {"copy: no paths", copy, R"({})", "application/json", 400},
        {"copy: from without driveId", copy,
         R"({"paths":[{"from":{"path":"/a.txt"},"to":{"driveId":"m1","path":"/c.txt"}}]})",
         "application/json", 400},
        {"copy: relative path", copy,
         R"({"paths":[{"from":{"driveId":"m1","path":"a.txt"},"to":{"driveId":"m1","path":"/c.txt"}}]})",
         "application/json", 400},
        {"copy: no asyncId", "/proxy/drive/api/v2/file-batch-operation?action=copy&override=false",
         R"({"paths":[{"from":{"driveId":"m1","path":"/a.txt"},"to":{"driveId":"m1","path":"/c.txt"}}]})",
         "application/json", 400},
        {"copy: unknown drive id", copy,
         R"({"paths":[{"from":{"driveId":"zz","path":"/a.txt"},"to":{"driveId":"m1","path":"/c.txt"}}]})",
         "application/json", 404},
        {"rename: good", rename,
         R"({"srcDsts":[{"src":"/shared/Media/a.txt","dst":"/shared/Media/b.txt"}]})",
         "application/json", 200},
        {"copy: good", copy,
         R"({"paths":[{"from":{"driveId":"m1","path":"/b.txt"},"to":{"driveId":"m1","path":"/c.txt"}}]})",
         "application/json", 202},
        {"copy: taken name gets a number", copy,
         R"({"paths":[{"from":{"driveId":"m1","path":"/b.txt"},"to":{"driveId":"m1","path":"/c.txt"}}]})",
         "application/json", 202},
        {"rename: onto an existing name", rename,
         R"({"srcDsts":[{"src":"/shared/Media/b.txt","dst":"/shared/Media/c.txt"}]})",
         "application/json", 409},
    };
    for (const auto& c : cases) {
        auto r = s.send("POST", c.target, c.body, c.type);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status) << c.name << ": " << r->body;
    }
    // The final state proves the refusals changed nothing: a.txt went away only through the good
    // rename, and b.txt still exists after the 409.
    EXPECT_FALSE(fs::exists(media / "a.txt"));
    EXPECT_EQ(readText(media / "b.txt"), "A");
    EXPECT_EQ(readText(media / "c.txt"), "A");
    // The second copy took the next free name instead of overwriting c.txt. The files are read
    // without waiting for a task, so the copies have to be finished by now even though they were
    // answered with 202.
    EXPECT_EQ(readText(media / "c (1).txt"), "A");
}

TEST_F(Emulator, RecycleBinKeepsDeletedItemsUntilRestoredOrPurged) {
    writeText(media / "docs" / "old.txt", "old");
    writeText(media / "other.txt", "other");
    auto del = s.send("DELETE", "/proxy/drive/api/v1/resources/shared/Media/docs/old.txt");
    ASSERT_EQ(del->status, 200);
    EXPECT_EQ(json::parse(del->body)["data"]["path"], "/docs/old.txt");
    EXPECT_FALSE(fs::exists(media / "docs" / "old.txt"));
    // The bin stores the item directly under its own name, without "docs". The original path has
    // to be remembered separately, as the restore further down depends on it.
    EXPECT_EQ(readText(emu.recycleBinPath("Media") / "old.txt"), "old");
    ASSERT_EQ(s.send("DELETE", "/proxy/drive/api/v1/resources/shared/Media/other.txt")->status,
              200);

    // The trash root is two slashes, each encoded twice, together with rootType=trash. The
    // ordinary root "%252F" with the same query is not accepted in its place.
    const std::string trash =
        "/proxy/drive/api/v2/drives/m1/files/%252F%252F/"
        "children?limit=1000&orderBy=isDir%20desc&rootType=trash";
    auto listed = json::parse(s.get(trash)->body)["files"];
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0]["name"], "old.txt");
    EXPECT_TRUE(listed[0]["deleteTime"].is_string());
    // The trash listing needs its own root and query.
    EXPECT_EQ(s.get("/proxy/drive/api/v2/drives/m1/files/%252F/children?rootType=trash")->status,
              404);

    // With the parent folder gone, the restore has to create "docs" again before it can put the
    // file back at its old path.
    fs::remove_all(media / "docs");
    auto restored = s.send("PUT", "/proxy/drive/api/v1/trash-resources/trash/shared/Media/old.txt");
    ASSERT_EQ(restored->status, 200);
    EXPECT_EQ(json::parse(restored->body)["data"]["path"], "/docs/old.txt");
    EXPECT_EQ(readText(media / "docs" / "old.txt"), "old");
    // Restoring takes the item out of the bin, so the same request finds nothing the second time.
    EXPECT_EQ(
        s.send("PUT", "/proxy/drive/api/v1/trash-resources/trash/shared/Media/old.txt")->status,
        404);

    EXPECT_EQ(s.send("DELETE", "/proxy/drive/api/v1/trash-resources/trash/shared/Media/other.txt")
                  ->status,
              200);
    EXPECT_FALSE(fs::exists(emu.recycleBinPath("Media") / "other.txt"));
    // Both earlier items have left the bin by now. Deleting "docs" puts a folder with content into
    // it, so the purge that follows has something to remove.
    ASSERT_EQ(s.send("DELETE", "/proxy/drive/api/v1/resources/shared/Media/docs")->status, 200);
    // A target that ends at the drive name, with no item after it, empties the whole bin of that
    // drive.
    EXPECT_EQ(s.send("DELETE", "/proxy/drive/api/v1/trash-resources/trash/shared/Media")->status,
              200);
    EXPECT_TRUE(fs::is_empty(emu.recycleBinPath("Media")));
    EXPECT_EQ(json::parse(s.get(trash)->body)["files"].size(), 0u);
}

TEST_F(Emulator, FolderCreationWantsAnExistingParent) {
    // Missing parents are not created on the way. The same request succeeds at the end of the
    // test, once "a" exists.
    EXPECT_EQ(
        s.send("POST", "/proxy/drive/api/v1/resources/shared/Media/a/b?override=true")->status,
        404);
    // With override=true a folder that already exists counts as success, so creation can be
    // repeated. With override=false the same situation is a 409.
    EXPECT_EQ(s.send("POST", "/proxy/drive/api/v1/resources/shared/Media/a?override=true")->status,
              200);
    EXPECT_EQ(s.send("POST", "/proxy/drive/api/v1/resources/shared/Media/a?override=true")->status,
              200);
    EXPECT_EQ(s.send("POST", "/proxy/drive/api/v1/resources/shared/Media/a?override=false")->status,
              409);
    EXPECT_EQ(
        s.send("POST", "/proxy/drive/api/v1/resources/shared/Media/a/b?override=true")->status,
        200);
    EXPECT_TRUE(fs::is_directory(media / "a" / "b"));
}

TEST_F(Emulator, TusUploadBecomesAFileOnlyWithAMatchingChecksum) {
    fs::create_directories(media / "up");
    const std::string content = "0123456789abcdefghij";
    struct Case {
        const char* name;
        std::string checksum;
        bool kept;
    };
    // Only the comparison with the CRC of the received bytes decides whether the file is kept. A
    // checksum that is not hexadecimal is still accepted at creation and fails only at the end,
    // like a wrong one.
    const std::vector<Case> cases = {
        {"matching", crcOf(content), true},
        {"matching in upper case", "", true},
        {"different", "00000000", false},
        {"not hexadecimal", "not-a-crc", false},
    };
    for (const auto& c : cases) {
        std::string checksum = c.checksum;
        // A row that brings no checksum gets the computed CRC in upper case here, to show that the
        // comparison ignores the case of the hex digits.
        if (checksum.empty()) {
            checksum = crcOf(content);
            for (auto& ch : checksum) {
                // toupper is undefined for negative values other than EOF, hence the cast to
                // unsigned char.
                ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
            }
        }
        // A file kept by an earlier row would make the existence checks below pass or fail for the
        // wrong reason. Removing a file that is not there is no error.
        fs::remove(media / "up" / "f.bin");
        const std::string path =
            s.tusCreate("/up/", "f.bin", static_cast<int64_t>(content.size()), checksum);
        auto head = s.send("HEAD", path, {}, {}, {{"Tus-Resumable", "1.0.0"}});
        EXPECT_EQ(head->get_header_value("Upload-Offset"), "0") << c.name;
        // The 20 bytes go up as 8 and then 12, so there is a moment with a partial upload in which
        // the file must not yet be visible in the folder.
        auto first = s.tusPatch(path, 0, content.substr(0, 8));
        EXPECT_EQ(first->status, 204) << c.name;
        EXPECT_EQ(first->get_header_value("Upload-Offset"), "8") << c.name;
        EXPECT_FALSE(fs::exists(media / "up" / "f.bin")) << c.name << ": visible before the end";
        auto last = s.tusPatch(path, 8, content.substr(8));
        // A rejected checksum is not told in the answer: the file is simply not there.
        EXPECT_EQ(last->status, 204) << c.name;
        EXPECT_EQ(last->get_header_value("Upload-Offset"), std::to_string(content.size()));
        EXPECT_EQ(fs::exists(media / "up" / "f.bin"), c.kept) << c.name;
        if (c.kept) {
            EXPECT_EQ(readText(media / "up" / "f.bin"), content);
        }
    }
    // Accepted and rejected uploads alike must leave no partial data behind in the staging folder.
    EXPECT_TRUE(fs::is_empty(emu.root() / "uploads"));
}

TEST_F(Emulator, TusRefusesWhatTheProtocolForbids) {
    // The upload is 4 bytes long and stays at offset 0 for the whole test, since none of the
    // chunks sent to it below may be accepted.
    const std::string path = s.tusCreate("/", "x.bin", 4, crcOf("abcd"));
    struct Case {
        const char* name;
        httplib::Headers headers;
        std::string type;
        std::string body;
        int status;
    };
    // Each row breaks one rule and keeps the rest valid, so the status points to that rule. In
    // "past the length" five bytes are sent to an upload of four, and the chunk is refused whole
    // instead of being cut.
    const std::vector<Case> cases = {
        {"wrong offset",
         {{"Tus-Resumable", "1.0.0"}, {"Upload-Offset", "1"}},
         "application/offset+octet-stream",
         "a",
         409},
        {"no version", {{"Upload-Offset", "0"}}, "application/offset+octet-stream", "a", 412},
        {"wrong type",
         {{"Tus-Resumable", "1.0.0"}, {"Upload-Offset", "0"}},
         "application/octet-stream",
         "a",
         415},
        {"past the length",
         {{"Tus-Resumable", "1.0.0"}, {"Upload-Offset", "0"}},
         "application/offset+octet-stream",
         "abcde",
         400},
        {"no offset", {{"Tus-Resumable", "1.0.0"}}, "application/offset+octet-stream", "a", 400},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(s.send("PATCH", path, c.body, c.type, c.headers)->status, c.status) << c.name;
    }
    EXPECT_EQ(
        s.send("PATCH", "/proxy/drive/api/v1/files/none", "a", "application/offset+octet-stream",
               {{"Tus-Resumable", "1.0.0"}, {"Upload-Offset", "0"}})
            ->status,
        404);
    // An offset of 0 shows that no refused chunk left bytes behind, not even the one whose first
    // four bytes would have fitted.
    EXPECT_EQ(emu.uploads().front().offset, 0);

    // Creation: every metadata key, a known drive and an existing folder.
    const std::string full = "filename " + base64("y") + ",dir " + base64("/") + ",task-id " +
                             base64("t") + ",modify-time " + base64("2024-05-01T12:34:56Z") +
                             ",shared-drive " + base64("Media") + ",checksum " + base64("00000000");
    // The bad rows are cut from the good one: without the checksum, with a missing folder, with a
    // name that climbs out of the folder, and with a value that is not base64. The missing folder
    // is a 404, the malformed ones are 400.
    const std::vector<std::pair<std::string, int>> creations = {
        {full, 201},
        {full.substr(0, full.rfind(",checksum")), 400},
        {"filename " + base64("y") + ",dir " + base64("/missing/") +
             full.substr(full.find(",task-id")),
         404},
        {"filename " + base64("../y") + full.substr(full.find(",dir")), 400},
        {"filename !!!" + full.substr(full.find(",dir")), 400},
    };
    for (const auto& [meta, status] : creations) {
        auto r =
            s.send("POST", "/proxy/drive/api/v1/files", {}, {},
                   {{"Tus-Resumable", "1.0.0"}, {"Upload-Length", "0"}, {"Upload-Metadata", meta}});
        EXPECT_EQ(r->status, status) << meta;
    }
    // The empty upload is finished at creation, and its checksum 00000000 matches.
    EXPECT_TRUE(fs::exists(media / "y"));
}

TEST_F(Emulator, DownloadAnswersWholeFilesAndRanges) {
    writeText(media / "d.bin", "0123456789");
    const std::string url = "/proxy/drive/api/v2/drives/m1/files/%252Fd.bin/content";
    struct Case {
        std::string range;
        int status;
        std::string body;
        std::string contentRange;
    };
    // Both ends of a range are inclusive, so "bytes=2-3" is two bytes, and an open end runs to the
    // last byte, 9 of 10. A start of 10 equals the size and lies past the end, so it gets 416 with
    // only the size in Content-Range.
    const std::vector<Case> cases = {
        {"", 200, "0123456789", ""},
        {"bytes=4-", 206, "456789", "bytes 4-9/10"},
        {"bytes=2-3", 206, "23", "bytes 2-3/10"},
        {"bytes=10-", 416, "", "bytes */10"},
    };
    for (const auto& c : cases) {
        httplib::Headers h;
        // A whole-file request must carry no Range header at all, as an empty one would be a
        // different request.
        if (!c.range.empty()) {
            h.emplace("Range", c.range);
        }
        auto r = s.get(url, h);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status) << c.range;
        // The body of a 416 is not pinned; only its status and Content-Range are part of the rule.
        if (c.status != 416) {
            EXPECT_EQ(r->body, c.body) << c.range;
        }
        EXPECT_EQ(r->get_header_value("Content-Range"), c.contentRange) << c.range;
    }
    EXPECT_EQ(s.get("/proxy/drive/api/v2/drives/m1/files/%252F/content")->status, 404);
}

TEST_F(Emulator, FaultHooksChangeTheNextRequestsOfTheirKind) {
    // The file is far larger than the 1000 bytes after which the answer is cut later, so the break
    // falls inside the body.
    writeText(media / "d.bin", std::string(100000, 'x'));
    const std::string list = "/proxy/drive/api/v2/drives/m1/files/%252F/children";

    // The fault is set for two list requests. Both get the status and body given here, and the
    // third request is served normally again.
    emu.failNext(RequestKind::list, 503, 2, R"({"error":"busy"})");
    EXPECT_EQ(s.get(list)->status, 503);
    EXPECT_EQ(s.get(list)->body, R"({"error":"busy"})");
    EXPECT_EQ(s.get(list)->status, 200);

    // The old cookie and token stop working at once, and a new login on the same Session replaces
    // both.
    emu.expireSessions();
    EXPECT_EQ(s.get(list)->status, 401);
    ASSERT_EQ(s.login()->status, 200);
    EXPECT_EQ(s.get(list)->status, 200);

    // The rotation happens during the next list request, which still succeeds with the old token.
    // Its answer carries the old token in X-Csrf-Token and the new one in x-updated-csrf-token, so
    // a client that reads the wrong header keeps a dead token.
    emu.rotateToken(RequestKind::list, 1, true);
    const std::string old = s.token;
    auto rotated = s.get(list);
    ASSERT_EQ(rotated->status, 200);
    const std::string fresh = rotated->get_header_value("x-updated-csrf-token");
    EXPECT_FALSE(fresh.empty());
    EXPECT_NE(fresh, old);
    EXPECT_EQ(rotated->get_header_value("X-Csrf-Token"), old);
    EXPECT_EQ(s.get(list)->status, 401);  // the old token is refused now
    // Session does not pick up rotated tokens by itself, so the test has to store the new one by
    // hand.
    s.token = fresh;
    EXPECT_EQ(s.get(list)->status, 200);
    EXPECT_EQ(emu.requests(RequestKind::list).back().header("x-csrf-token"), fresh);

    emu.dropResponseAfter(RequestKind::download, 1000);
    auto cut = s.get("/proxy/drive/api/v2/drives/m1/files/%252Fd.bin/content");
    EXPECT_FALSE(cut);  // the connection broke inside the body
    EXPECT_TRUE(emu.requests(RequestKind::download).back().dropped);
    // The drop applied to one download only; the next one delivers the full length.
    EXPECT_EQ(s.get("/proxy/drive/api/v2/drives/m1/files/%252Fd.bin/content")->body.size(),
              100000u);

    emu.dropResponseAfter(RequestKind::list, 5);
    EXPECT_FALSE(s.get(list));

    // Only the successful answer is checked; the length of the delay is not measured.
    emu.delay(RequestKind::drives, 50);
    EXPECT_EQ(s.get("/proxy/drive/api/v1/drives")->status, 200);

    struct Headers {
        const char* mode;
        bool csrf;
        bool updated;
    };
    // Each mode decides which token headers a login answer carries. It stays set until the next
    // call, so the loop ends with "none", while the fixture's session keeps the token it already
    // has.
    for (const Headers& h : std::vector<Headers>{{"csrf", true, false},
                                                 {"updated", false, true},
                                                 {"both", true, true},
                                                 {"none", false, false}}) {
        emu.loginTokenHeaders(h.mode);
        Session t(emu);
        auto r = t.login();
        EXPECT_EQ(r->has_header("X-Csrf-Token"), h.csrf) << h.mode;
        EXPECT_EQ(r->has_header("x-updated-csrf-token"), h.updated) << h.mode;
        if (h.csrf && h.updated) {
            EXPECT_NE(r->get_header_value("X-Csrf-Token"),
                      r->get_header_value("x-updated-csrf-token"));
        }
    }
    // A rule by method and pattern on the raw target.
    tarnwick::test::EmulatorFault byPattern;
    // A pattern holds the method, a space and an expression for the target, here anchored at the
    // end with "$". It is matched against the raw target, so the slash has to be written as
    // "%252F" and not decoded.
    byPattern.pattern = "GET %252F/children$";
    byPattern.action = "status";
    byPattern.status = 500;
    emu.addFault(byPattern);
    EXPECT_EQ(s.get(list)->status, 500);
}

TEST_F(Emulator, FaultHooksReachInsideAnUpload) {
    // The content is 65536 bytes, twice the 32768 that the chunks below are based on.
    const std::string content(64 * 1024, 'u');
    const std::string path =
        s.tusCreate("/", "big.bin", static_cast<int64_t>(content.size()), crcOf(content));

    // The connection breaks after 1000 bytes of the chunk; those bytes are stored.
    emu.dropRequestAfter(RequestKind::tusPatch, 1000);
    // The client sees no answer at all, so it cannot know how much arrived. The HEAD that follows
    // is how it learns that 1000 bytes were kept.
    EXPECT_FALSE(s.tusPatch(path, 0, content.substr(0, 32768)));
    EXPECT_EQ(emu.uploads().front().offset, 1000);
    EXPECT_EQ(s.send("HEAD", path, {}, {}, {{"Tus-Resumable", "1.0.0"}})
                  ->get_header_value("Upload-Offset"),
              "1000");

    // An offset that does not advance.
    emu.stallUploadOffset();
    // The chunk is answered with 204 as if it had been taken, yet the offset stays at 1000. A
    // client therefore has to compare offsets and not rely on the status.
    auto stalled = s.tusPatch(path, 1000, content.substr(1000, 1000));
    EXPECT_EQ(stalled->status, 204);
    EXPECT_EQ(stalled->get_header_value("Upload-Offset"), "1000");

    // A status for the next PATCH, which keeps nothing.
    emu.failNext(RequestKind::tusPatch, 503);
    EXPECT_EQ(s.tusPatch(path, 1000, content.substr(1000, 1000))->status, 503);
    EXPECT_EQ(emu.uploads().front().offset, 1000);

    // The session ends between two chunks: the second one gets 401.
    emu.expireSessionsBefore(RequestKind::tusPatch, 1);
    // The chunk starts at the stored offset 1000 and holds 31768 bytes, which brings the upload to
    // exactly 32768, where the next chunk begins.
    EXPECT_EQ(s.tusPatch(path, 1000, content.substr(1000, 31768))->status, 204);
    EXPECT_EQ(s.tusPatch(path, 32768, content.substr(32768))->status, 401);
    ASSERT_EQ(s.login()->status, 200);
    // The upload survives the end of the session: after a new login the same path continues at the
    // same offset.
    EXPECT_EQ(s.tusPatch(path, 32768, content.substr(32768))->status, 204);
    // Equal content proves that the broken, stalled and refused chunks left no gap and no doubled
    // bytes.
    EXPECT_EQ(readText(media / "big.bin"), content);
    EXPECT_TRUE(emu.uploads().front().accepted);
}

TEST_F(Emulator, AFaultRuleThatCanMatchNothingIsRefused) {
    // A typo in a kind would otherwise give a rule that never fires, and a test that passes
    // without its fault.
    for (const char* kind : {"donwload", "Download", "tus_patch", "FETCH /x", "get /x"}) {
        // The entries without a space are read as names of a kind and must match exactly,
        // including case and underscores. Those with a space are read as a method and a pattern,
        // and the lower-case "get" is not a known method.
        SCOPED_TRACE(kind);
        try {
            emu.addFault({.pattern = kind, .action = "status", .status = 500});
            // Reached only if addFault() returned without throwing, which would mean the bad rule
            // was accepted.
            ADD_FAILURE() << "the rule was taken";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find("answered 400"), std::string::npos) << e.what();
            // The two method entries are told apart by their first letter, F or g, and expect a
            // message of their own, so a refusal for the wrong reason also fails the test.
            EXPECT_NE(std::string(e.what()).find(kind[0] == 'F' || kind[0] == 'g'
                                                     ? "unknown method in fault kind"
                                                     : "unknown fault kind"),
                      std::string::npos)
                << e.what();
        }
    }
    // Every kind the fixture can name, "any" and a method with a pattern are taken.
    for (const auto& [kind, name] : tarnwick::emulator::kRequestKindNames) {
        SCOPED_TRACE(std::string(name));
        EXPECT_NO_THROW(emu.addFault({.kind = kind, .action = "delay", .delayMs = 1}));
    }
    EXPECT_NO_THROW(emu.addFault({.action = "delay", .delayMs = 1}));
    EXPECT_NO_THROW(emu.addFault({.pattern = "PUT /x", .action = "delay", .delayMs = 1}));
    emu.clearFaults();
}

TEST_F(Emulator, ControlAPIWantsItsToken) {
    // This bare client sends no control header. The calls without one and with a guessed one are
    // both refused.
    httplib::Client cli(emu.baseURL());
    EXPECT_EQ(cli.Get("/__emulator/requests")->status, 403);
    EXPECT_EQ(cli.Get("/__emulator/requests", {{"X-Emulator-Control", "guess"}})->status, 403);
    EXPECT_EQ(cli.Post("/__emulator/sessions/expire", "", "application/json")->status, 403);
    // The refused call to expire sessions must also have had no effect, so the fixture's session
    // still works.
    EXPECT_EQ(s.get("/proxy/drive/api/v1/drives")->status, 200);
}

TEST(EmulatorHTTPS, ServesWithItsCertificateAndChangesKeyOnRequest) {
    DriveEmulator emu(DriveEmulatorOptions{true, {{"bob", "bob-password"}}, {{"Photos", ""}}});
    EXPECT_EQ(emu.baseURL().rfind("https://127.0.0.1:", 0), 0u);
    Session s(emu);
    // Only the connection is tested here: the Result is false if the handshake fails, whatever
    // status the login would have had.
    ASSERT_TRUE(s.login()) << "TLS handshake with the emulator's own certificate failed";
    EXPECT_EQ(s.get("/proxy/drive/api/v1/drives")->status, 200);
    EXPECT_NE(s.cookie.find("TOKEN="), std::string::npos);

    const std::string key = emu.publicKeySHA256();
    const int port = emu.port();
    // A SHA-256 digest is 32 bytes, which makes 64 hex digits.
    EXPECT_EQ(key.size(), 64u);
    writeText(emu.drivePath("Photos") / "kept.txt", "kept");
    const std::string id = emu.driveID("Photos");
    // The restart asks for a new key and must keep everything else a client relies on: the port,
    // the drive's id and the stored files.
    emu.restart(true);
    EXPECT_EQ(emu.port(), port);
    EXPECT_NE(emu.publicKeySHA256(), key);
    EXPECT_EQ(emu.driveID("Photos"), id);
    // A new Session is built after the restart because its constructor is where the certificate is
    // handed to the client.
    Session again(emu);
    ASSERT_EQ(again.login()->status, 200);
    auto node = again.get("/proxy/drive/api/v2/drives/" + id + "/files/%252Fkept.txt");
    EXPECT_EQ(node->status, 200);
}

// Runs the emulator binary with args to its end; its exit status and what it printed.
std::pair<int, std::string> runEmulator(const std::vector<std::string>& args) {
    tarnwick::test::TempDir dir("emucli");
    const std::string out = (dir.path() / "out").string();
    const std::string binary =
        (tarnwick::test::buildDir() / "tools" / "drive-emulator" / "drive-emulator").string();
    // The pointers borrow from binary and args, which both live until the child has been started.
    // The const_cast is needed because posix_spawn takes an array of plain char pointers, and the
    // array must end with a null pointer.
    std::vector<char*> argv{const_cast<char*>(binary.c_str())};
    for (const auto& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child performs these actions in the order they were added: stdout is opened on the file
    // first, then stderr is duplicated from it. The other way round, stderr would still go to the
    // parent's old stdout and error messages would be missing from the result.
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number instead of setting errno. The -1 cannot equal any
    // status the rows expect, so a missing binary shows up as a failure with its path.
    if (rc != 0) {
        return {-1, "cannot start " + binary};
    }
    int status = 0;
    // Waiting first means the child has written all its output before the file is read. A child
    // ended by a signal has no exit status and is reported as -1.
    waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, readText(out)};
}

TEST(EmulatorCommandLine, ExplainsItselfAndRefusesIncompleteSettings) {
    tarnwick::test::TempDir root("emuroot");
    const std::string r = root.path().string();
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string says;
    };
    // Each row has to make the program exit by itself, because runEmulator() waits without a time
    // limit and a complete set of options would start a server. Errors in the options themselves
    // end with 2, while drive settings that are refused end with 1.
    const std::vector<Case> cases = {
        {{"--help"}, 0, "Try it"},
        {{"--root", r}, 2, "at least one --user"},
        {{"--user", "a:b"}, 2, "--root is required"},
        {{"--root", r, "--user", "a"}, 2, "NAME:PASSWORD"},
        {{"--root", r, "--user", "a:b", "--tls-cert", "c.pem"}, 2, "go together"},
        {{"--root", r, "--user", "a:b", "--port", "70000"}, 2, "--port"},
        {{"--root", r, "--user", "a:b", "--frobnicate"}, 2, "unknown option"},
        {{"--root", r, "--user", "a:b", "--drive", ".."}, 1, "plain folder name"},
        {{"--root", r, "--user", "a:b", "--drive", "A=x/y"}, 1, "drive id"},
    };
    for (const auto& c : cases) {
        const auto [status, output] = runEmulator(c.args);
        EXPECT_EQ(status, c.status) << c.args.back() << ": " << output;
        // The text is looked for in stdout and stderr together, since runEmulator() sends both to
        // one file.
        EXPECT_NE(output.find(c.says), std::string::npos) << c.args.back() << ": " << output;
    }
}

}  // namespace
