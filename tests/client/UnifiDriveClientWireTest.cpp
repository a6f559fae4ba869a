// The Drive client's bytes on the wire against a scripted device: headers, the token and the 401
// rule, every call's request target, body and accepted statuses, and the refusals that keep an
// odd name or path from changing where a request goes.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "kit/JsonStrict.h"
#include "kit/UnifiDriveClient.h"
#include "kit/UnifiDriveError.h"
#include "platform/Cancelled.h"
#include "platform/http/HttpTransportError.h"
#include "platform/http/MemoryTlsPinStore.h"
#include "platform/http/SpkiPin.h"
#include "tests/support/LoopbackServer.h"
#include "tests/support/RawHttpServer.h"
#include "tests/support/TestCertificate.h"
#include "tests/support/TestEnv.h"

namespace {

using tarnwick::kit::DecodingError;
using tarnwick::kit::UnifiDriveClient;
using tarnwick::kit::UnifiDriveError;
using tarnwick::test::RawHttpServer;
using tarnwick::test::RawRequest;
using Lines = std::vector<std::pair<std::string, std::string>>;

// The tests search error texts for this string, so it has to stay a value that no expected message
// could contain for another reason.
constexpr const char* password = "pw-Secret-7";
// Several tests expect exactly two drives back from this body, so adding or dropping an entry here
// changes what they count.
const std::string drivesBody =
    R"({"drives":[{"id":"d1","name":"Media","type":"personal"},{"id":"d2","name":"Other","type":"shared"}]})";

std::string answer(int status, const Lines& headers = {}, const std::string& body = "") {
    return RawHttpServer::answer(status, headers, body);
}

// Compares the whole target, so a login with a query string would count as an ordinary call. The
// method is not looked at; the test of the 401 rule checks separately that it is a POST.
bool isLogin(const RawRequest& r) {
    return r.target == "/api/auth/login";
}

// A device whose login always succeeds with token "t1" and whose other answers the test gives.
struct Device {
    // The handler keeps its own copy of `other`, but whatever `other` captures by reference must
    // outlive the Device, because the server may still be answering until it is destroyed.
    explicit Device(std::function<std::string(const RawRequest&)> other)
        : server([other](const RawRequest& r) {
              // Logins are answered before `other` is asked. A script that returns 401 to
              // everything therefore still lets the login succeed, and a counter inside `other`
              // counts ordinary calls only.
              return isLogin(r) ? answer(200, {{"X-Csrf-Token", "t1"}}) : other(r);
          }) {}
    RawHttpServer server;
    // The added slash sends these clients through the trimming of the base URL as well, which is
    // why the Origin header can be compared with the bare baseUrl(). A client from here has no
    // token yet, so a test that needs one logs in first or lets a 401 cause it.
    std::unique_ptr<UnifiDriveClient> client() const {
        return std::make_unique<UnifiDriveClient>(server.baseUrl() + "/", "alice", password,
                                                  "local", false);
    }
    // Leaves out the logins and keeps the order of the rest. After a 401, login and resend,
    // server.requests() holds three entries and this holds two, the first try and the resend.
    std::vector<RawRequest> calls() const {
        std::vector<RawRequest> out;
        for (auto& r : server.requests()) {
            if (!isLogin(r)) {
                out.push_back(r);
            }
        }
        return out;
    }
};

// Returns a copy of the error, so a test can compare the value after the call has ended. An
// exception of another type is not caught here and fails the test by itself.
UnifiDriveError caught(const std::function<void()>& call) {
    try {
        call();
    } catch (const UnifiDriveError& e) {
        return e;
    }
    // This failure is not fatal and the function has to return something, so a placeholder error
    // follows. A test that reports this message usually reports a mismatch against missingCSRF as
    // well; the first of the two is the real cause.
    ADD_FAILURE() << "expected a UnifiDriveError";
    return UnifiDriveError::missingCSRF();
}

TEST(ClientSession, BaseUrlLosesExactlyOneTrailingSlashAndConstructionSendsNothing) {
    RawHttpServer server([](const RawRequest&) { return answer(200); });
    // Two slashes at the end lose one and keep one, so the trimming is a single step and not a
    // loop. Only the last row points at the scripted server, and that row gives the check for sent
    // requests its meaning: a constructor that contacted its host would be recorded there.
    for (auto [host, base] : std::vector<std::pair<std::string, std::string>>{
             {"https://10.0.0.2/", "https://10.0.0.2"},
             {"https://10.0.0.2//", "https://10.0.0.2/"},
             {"https://10.0.0.2", "https://10.0.0.2"},
             {server.baseUrl() + "/", server.baseUrl()}}) {
        UnifiDriveClient c(host, "u", "p", "local", true);
        EXPECT_EQ(c.baseURLString(), base);
        EXPECT_FALSE(c.csrfToken());
    }
    EXPECT_TRUE(server.requests().empty());
}

// The refusal is a BadResponse and not a transport error, since no request could be built. Its
// text names the path of the call and leaves the unusable base URL out.
TEST(ClientSession, UnusableUrlIsRefusedBeforeSending) {
    UnifiDriveClient c("not a url", "u", "p", "local", false);
    const auto e = caught([&] { c.listDrives(); });
    EXPECT_EQ(e.value(), UnifiDriveError::Case(UnifiDriveError::BadResponse{
                             "invalid URL path: /proxy/drive/api/v1/drives"}));
}

// The client does not log in ahead of time. It sends the call without a token, takes the 401 as
// the sign to log in, and repeats the call with the token from the login, which makes three
// requests in a fixed order.
TEST(ClientSession, FirstCallCarriesNoTokenThen401LogsInAndResendsOnce) {
    Device device([](const RawRequest& r) {
        // A missing header does not compare equal to "t1", so the first try gets the 401 and only
        // a resend with exactly the login's token gets the drives.
        return r.header("X-CSRF-Token") == "t1" ? answer(200, {}, drivesBody) : answer(401);
    });
    auto c = device.client();
    const auto drives = c->listDrives();
    ASSERT_EQ(drives.size(), 2u);
    const auto all = device.server.requests();
    // Fatal on purpose of the indexing below: with fewer than three requests, all[2] would read
    // past the end.
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].target, "/proxy/drive/api/v1/drives");
    EXPECT_FALSE(all[0].header("X-CSRF-Token"));
    EXPECT_EQ(all[0].header("Origin"), device.server.baseUrl());
    EXPECT_EQ(all[0].header("X-Connection-Type"), "local");

    const RawRequest& login = all[1];
    EXPECT_EQ(login.method, "POST");
    EXPECT_TRUE(isLogin(login));
    EXPECT_FALSE(login.header("X-CSRF-Token"));
    EXPECT_EQ(login.header("Content-Type"), "application/json");
    EXPECT_EQ(login.header("Origin"), device.server.baseUrl());
    EXPECT_EQ(login.header("X-Connection-Type"), "local");
    const auto body = tarnwick::kit::json::parse(login.body);
    // The body is compared as parsed JSON, so its spacing is not part of what this test fixes.
    EXPECT_EQ(body, (tarnwick::kit::json::Json{{"username", "alice"}, {"password", password}}));

    EXPECT_EQ(all[2].target, "/proxy/drive/api/v1/drives");
    EXPECT_EQ(all[2].header("X-CSRF-Token"), "t1");
    EXPECT_EQ(c->csrfToken(), "t1");
}

// The login between the two tries succeeds, so the second 401 can only concern the call itself. It
// comes back as a plain Http error with the body of that answer, and no further login is tried.
TEST(ClientSession, A401OnTheResendIsHandedBackAsIs) {
    Device device([](const RawRequest&) { return answer(401, {}, "still no"); });
    auto c = device.client();
    const auto e = caught([&] { c->listDrives(); });
    EXPECT_EQ(e.value(), UnifiDriveError::Case(
                             UnifiDriveError::Http{401, "/proxy/drive/api/v1/drives", "still no"}));
    // First try, login, resend. A client that kept retrying would show more than three here.
    EXPECT_EQ(device.server.requests().size(), 3u);
}

// The caller asked for mkdir but gets LoginFailed with the login's status and body, not the 401
// that led to it. The count of two shows that the mkdir is not sent again after a failed login.
TEST(ClientSession, AFailingLoginInThe401RuleIsTheCallsError) {
    RawHttpServer server(
        [](const RawRequest& r) { return isLogin(r) ? answer(403, {}, "denied") : answer(401); });
    UnifiDriveClient c(server.baseUrl(), "alice", password, "local", false);
    const auto e = caught([&] { c.mkdir("Media", "/a"); });
    EXPECT_EQ(e.value(), UnifiDriveError::Case(UnifiDriveError::LoginFailed{403, "denied"}));
    EXPECT_EQ(server.requests().size(), 2u);
    EXPECT_EQ(std::string(e.what()).find(password), std::string::npos);
}

// Tokens are taken from failing answers too. The 500 makes listDrives throw and the 404 makes stat
// return none, yet the next request after each carries the token that came with it. A client that
// read the token only after judging the status would fail here.
TEST(ClientSession, EveryAnswerCarryingATokenReplacesItWhateverItsStatus) {
    // Atomic because the handler may run on a thread of the server while the test body runs on its
    // own. No answer is a 401, so no login happens and the index follows the three calls of the
    // test.
    std::atomic<int> n{0};
    Device device([&](const RawRequest&) {
        const int i = n++;
        if (i == 0) {
            return answer(500, {{"x-updated-csrf-token", "from-500"}}, "oops");
        }
        if (i == 1) {
            return answer(404, {{"X-Csrf-Token", "from-404"}});
        }
        return answer(200, {}, drivesBody);
    });
    auto c = device.client();
    EXPECT_THROW(c->listDrives(), UnifiDriveError);
    EXPECT_EQ(c->csrfToken(), "from-500");
    EXPECT_EQ(c->stat("d1", "/x"), std::nullopt);
    EXPECT_EQ(c->csrfToken(), "from-404");
    c->listDrives();
    const auto calls = device.calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[1].header("X-CSRF-Token"), "from-500");
    EXPECT_EQ(calls[2].header("X-CSRF-Token"), "from-404");
    EXPECT_EQ(c->csrfToken(), "from-404");  // no token in the last answer: kept
}

// When an answer has both headers, the choice goes by name and not by position, and login chooses
// differently from the other calls. With the same two headers the token is "plain" after the login
// and "updated" after the listing, in both orders.
TEST(ClientSession, BothTokenHeadersInEitherOrder) {
    const Lines updatedFirst = {{"x-updated-csrf-token", "updated"}, {"X-Csrf-Token", "plain"}};
    const Lines plainFirst = {{"X-Csrf-Token", "plain"}, {"x-updated-csrf-token", "updated"}};
    for (const Lines& order : {updatedFirst, plainFirst}) {
        SCOPED_TRACE(order.front().first);
        RawHttpServer server([&](const RawRequest& r) {
            return isLogin(r) ? answer(200, order) : answer(200, order, drivesBody);
        });
        UnifiDriveClient c(server.baseUrl(), "alice", password, "local", false);
        // The server answers 200 to everything, so no 401 would ever bring about a login. It has
        // to be asked for here.
        c.login();
        EXPECT_EQ(c.csrfToken(), "plain");  // login prefers X-Csrf-Token
        c.listDrives();
        EXPECT_EQ(c.csrfToken(), "updated");  // every other answer prefers x-updated-csrf-token
    }
}

// Only a 200 with a token counts as a login. A refused login leaves the earlier token in place,
// even when its answer carries a new one, as the 201 row shows. This is the opposite of ordinary
// calls, where an answer's token is taken whatever the status.
TEST(ClientSession, LoginStatusesAndTokenHeaders) {
    struct Case {
        std::string name;
        int status;
        Lines headers;
        // The exact error the second login must raise. With none, the login must return normally
        // and a throw would fail the test.
        std::optional<UnifiDriveError::Case> error;  // none: success
        // Every row starts from the token "old", so "old" here means that the second login changed
        // nothing.
        std::string tokenAfter;
    };
    const std::vector<Case> cases = {
        {"200 with token", 200, {{"X-Csrf-Token", "new"}}, std::nullopt, "new"},
        {"200 only updated header", 200, {{"X-Updated-Csrf-Token", "upd"}}, std::nullopt, "upd"},
        {"200 without token", 200, {}, UnifiDriveError::MissingCSRF{}, "old"},
        {"201", 201, {{"X-Csrf-Token", "new"}}, UnifiDriveError::LoginFailed{201, "body"}, "old"},
        {"204", 204, {}, UnifiDriveError::LoginFailed{204, ""}, "old"},
        {"401", 401, {}, UnifiDriveError::LoginFailed{401, "body"}, "old"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<int> logins{0};
        RawHttpServer server([&](const RawRequest& r) {
            // The first login gives the client the token "old" and the second gets the answer of
            // the row. Without this first step there would be no earlier token to see kept, and
            // none that the second login could wrongly send.
            if (logins++ == 0) {
                return answer(200, {{"X-Csrf-Token", "old"}});
            }
            // This runs inside the handler, which returns a string. An ASSERT would not compile
            // there, because the fatal macros return without a value, so the check has to be an
            // EXPECT.
            EXPECT_FALSE(r.header("X-CSRF-Token")) << "login must never send the token";
            return answer(c.status, c.headers, c.status == 204 ? "" : "body");
        });
        UnifiDriveClient client(server.baseUrl(), "alice", password, "local", false);
        client.login();
        if (c.error) {
            EXPECT_EQ(caught([&] { client.login(); }).value(), *c.error);
        } else {
            client.login();
        }
        EXPECT_EQ(client.csrfToken(), c.tokenAfter);
    }
}

// One call of the client with what it must send and which statuses it accepts.
struct CallCase {
    std::string name;
    std::function<void(UnifiDriveClient&)> call;
    std::string method;
    // The target exactly as it goes over the wire, with the query. The same text is expected
    // inside the error of a refused status.
    std::string target;
    // Samples rather than the full set: "list" and "list root" call the same method and name
    // different statuses. The 404 is left out of stat's refused set because stat answers it with
    // none instead of an error.
    std::set<int> accepted;
    std::set<int> refused;
    // Sent with the accepted statuses, so for the calls that read a listing or an item it must
    // decode. The calls that leave it empty succeed without a body, and deleteItem and restore
    // then report no path.
    std::string okBody = "";
};

// The two API versions encode paths differently. In the v2 targets the whole path is one segment,
// encoded twice: "/" becomes %2F and then %252F, a space becomes %20 and then %2520, "+" becomes
// %2B and then %252B. In the v1 targets the slashes stay separators and the parts are encoded
// once, so "New Folder" becomes New%20Folder.
std::vector<CallCase> callCases() {
    const std::string node = R"({"name":"a.txt","isDir":false,"size":3})";
    // For the v1 resource calls a missing leading slash is added and a trailing one dropped:
    // "Photos/New Folder/" ends up as /Photos/New%20Folder after the drive name. The accepted
    // statuses differ as well. The listings take other 2xx answers such as 203 or 206, while
    // mkdir, delete, move and the trash changes refuse 201 or 204 although those are 2xx too.
    return {
        {"listDrives",
         [](UnifiDriveClient& c) { c.listDrives(); },
         "GET",
         "/proxy/drive/api/v1/drives",
         {200, 203},
         {404, 500},
         drivesBody},
        {"stat",
         [](UnifiDriveClient& c) { c.stat("d1", "/Photos/2024"); },
         "GET",
         "/proxy/drive/api/v2/drives/d1/files/%252FPhotos%252F2024",
         {200},
         {403, 500},
         node},
        {"list root",
         [](UnifiDriveClient& c) { c.list("d1", "/"); },
         "GET",
         "/proxy/drive/api/v2/drives/d1/files/%252F/children",
         {200, 206},
         {403, 500},
         R"({"files":[]})"},
        {"list",
         [](UnifiDriveClient& c) { c.list("d1", "/My Files/a+b.txt"); },
         "GET",
         "/proxy/drive/api/v2/drives/d1/files/%252FMy%2520Files%252Fa%252Bb.txt/children",
         {200},
         {404},
         R"({"files":[]})"},
        {"mkdir",
         [](UnifiDriveClient& c) { c.mkdir("Media", "Photos/New Folder/"); },
         "POST",
         "/proxy/drive/api/v1/resources/shared/Media/Photos/New%20Folder?override=true",
         {200},
         {201, 204, 409}},
        {"delete",
         [](UnifiDriveClient& c) { c.deleteItem("Media", "/Photos/a.jpg"); },
         "DELETE",
         "/proxy/drive/api/v1/resources/shared/Media/Photos/a.jpg",
         {200},
         {201, 204, 404}},
        {"move",
         [](UnifiDriveClient& c) { c.move("Media", "/a/", "b"); },
         "POST",
         "/proxy/drive/api/v1/resources/batch-operation?action=rename&override=false",
         {200},
         {201, 204, 409}},
        {"trashList",
         [](UnifiDriveClient& c) { c.trashList("6a1f"); },
         "GET",
         "/proxy/drive/api/v2/drives/6a1f/files/%252F%252F/"
         "children?limit=1000&orderBy=isDir%20desc&rootType=trash",
         {200},
         {404, 500},
         R"({"files":[]})"},
        {"restore",
         [](UnifiDriveClient& c) { c.restore("Media", "/old.txt/"); },
         "PUT",
         "/proxy/drive/api/v1/trash-resources/trash/shared/Media/old.txt",
         {200},
         {201, 204}},
        {"deletePermanent",
         [](UnifiDriveClient& c) { c.deletePermanent("Media", "old.txt"); },
         "DELETE",
         "/proxy/drive/api/v1/trash-resources/trash/shared/Media/old.txt",
         {200},
         {202, 204}},
        {"emptyTrash",
         [](UnifiDriveClient& c) { c.emptyTrash("Media"); },
         "DELETE",
         "/proxy/drive/api/v1/trash-resources/trash/shared/Media",
         {200},
         {204, 500}},
    };
}

TEST(ClientCalls, EachCallSendsItsTargetAndJudgesItsStatus) {
    for (const auto& c : callCases()) {
        for (int status : c.accepted) {
            SCOPED_TRACE(c.name + " " + std::to_string(status));
            // A new device for each status starts with an empty record, so the count of one below
            // concerns this call alone.
            Device device([&](const RawRequest&) { return answer(status, {}, c.okBody); });
            auto client = device.client();
            EXPECT_NO_THROW(c.call(*client));
            const auto calls = device.calls();
            // Exactly one request: an accepted answer causes neither a login nor a second try.
            ASSERT_EQ(calls.size(), 1u);
            EXPECT_EQ(calls[0].method, c.method);
            EXPECT_EQ(calls[0].target, c.target);
        }
        for (int status : c.refused) {
            SCOPED_TRACE(c.name + " " + std::to_string(status));
            // The two bytes are "é" in UTF-8. They have to come back unchanged in the error's body
            // and in its text.
            Device device([&](const RawRequest&) { return answer(status, {}, "why: \xC3\xA9"); });
            auto client = device.client();
            const auto e = caught([&] { c.call(*client); });
            const std::string body = status == 204 ? "" : "why: é";  // a 204 has no body
            EXPECT_EQ(e.value(),
                      UnifiDriveError::Case(UnifiDriveError::Http{status, c.target, body}));
            // With a 204 the body is empty, so the expected text ends in a colon and a space.
            EXPECT_EQ(e.what(),
                      "HTTP " + std::to_string(status) + " for " + c.target + ": " + body);
        }
    }
}

// Runs the whole table through the 401 rule, so a call that went around the common path for
// sending would stand out. The login's token decides the answer: the first try has none and gets
// 401, the resend has it and gets the row's good body.
TEST(ClientCalls, A401OnAnyCallLogsInAndResendsTheSameRequest) {
    for (const auto& c : callCases()) {
        SCOPED_TRACE(c.name);
        Device device([&](const RawRequest& r) {
            return r.header("X-CSRF-Token") ? answer(200, {}, c.okBody) : answer(401);
        });
        auto client = device.client();
        EXPECT_NO_THROW(c.call(*client));
        const auto calls = device.calls();
        ASSERT_EQ(calls.size(), 2u);
        EXPECT_EQ(calls[0].target, calls[1].target);  // copy's UUID included
        // For calls with a body, the resend must send it in full again and not an empty or rebuilt
        // one.
        EXPECT_EQ(calls[0].body, calls[1].body);
        EXPECT_EQ(calls[1].header("X-CSRF-Token"), "t1");
    }
}

// The status is accepted in all three rows and only the body is unusable, so the error is a
// DecodingError and not a UnifiDriveError. The 204 row shows that an accepted answer with nothing
// in it is not taken for an empty folder.
TEST(ClientCalls, ListingBodiesThatDoNotDecodeFailWithTheDecoder) {
    for (auto [status, body] : std::vector<std::pair<int, std::string>>{
             {200, "<html>"}, {200, R"({"files":[{"name":1}]})"}, {204, ""}}) {
        SCOPED_TRACE(body);
        Device device(
            [status = status, body = body](const RawRequest&) { return answer(status, {}, body); });
        auto client = device.client();
        EXPECT_THROW(client->list("d1", "/"), DecodingError);
        EXPECT_THROW(client->trashList("d1"), DecodingError);
    }
    // A null "files" reads as an empty listing, unlike a "files" whose entries have the wrong
    // type.
    Device empty([](const RawRequest&) { return answer(200, {}, R"({"files":null})"); });
    EXPECT_TRUE(empty.client()->trashList("d1").empty());
    EXPECT_THROW(empty.client()->listDrives(), DecodingError);  // "drives" is required
}

TEST(ClientCalls, StatOfAMissingItemIsNoneAndAFoundOneDecodes) {
    Device device([](const RawRequest& r) {
        // The ending can be matched without decoding, since letters pass through the double
        // encoding unchanged: "/missing" arrives as %252Fmissing. The 404 carries text that is not
        // JSON to show that stat does not try to decode it.
        return r.target.ends_with("missing") ? answer(404, {}, "not json")
                                             : answer(200, {}, R"({"name":"x","isDir":true})");
    });
    auto c = device.client();
    EXPECT_EQ(c->stat("d1", "/missing"), std::nullopt);
    const auto found = c->stat("d1", "/x");
    ASSERT_TRUE(found);
    EXPECT_TRUE(found->isDir);
}

// The reported path is extra information. The item has already been deleted or restored when the
// body is read, so a body that is empty, is not JSON or has another shape gives none instead of an
// error. Listings, by contrast, fail on bodies they cannot decode.
TEST(ClientCalls, DeleteAndRestoreReadThePathTheDeviceReports) {
    struct Case {
        std::string body;
        std::optional<std::string> result;
    };
    for (const auto& c : std::vector<Case>{{R"({"data":{"path":"/x"}})", "/x"},
                                           {"", std::nullopt},
                                           {"not json", std::nullopt},
                                           {R"({"data":{"path":null}})", std::nullopt},
                                           {R"({"data":"/x"})", std::nullopt},
                                           {R"([1])", std::nullopt}}) {
        SCOPED_TRACE(c.body);
        Device device([&](const RawRequest&) { return answer(200, {}, c.body); });
        auto client = device.client();
        EXPECT_EQ(client->deleteItem("Media", "/x"), c.result);
        EXPECT_EQ(client->restore("Media", "/x"), c.result);
    }
}

TEST(ClientCalls, MoveAndCopyBodies) {
    Device device([](const RawRequest& r) {
        // Move and copy share this device, and the query tells them apart: copies get 202, which
        // copy accepts, and the move gets the 200 it needs.
        return answer(r.target.find("action=copy") != std::string::npos ? 202 : 200);
    });
    auto c = device.client();
    // Move names both ends inside /shared/<drive name> and drops the trailing slash of the
    // destination. Copy instead gives the drive id beside the path and leaves the path as it was
    // passed, so "/a/" keeps its slash in the second body.
    c->move("Media", "/Photos/a.jpg", "/Archive/a.jpg/");
    c->copy("d1", "/a/", "/b", false);
    c->copy("d1", "/a", "/b", true);
    const auto calls = device.calls();
    ASSERT_EQ(calls.size(), 3u);
    using tarnwick::kit::json::Json;
    EXPECT_EQ(calls[0].header("Content-Type"), "application/json");
    EXPECT_EQ(tarnwick::kit::json::parse(calls[0].body),
              Json::parse(R"({"srcDsts":[{"src":"/shared/Media/Photos/a.jpg",
                                          "dst":"/shared/Media/Archive/a.jpg"}]})"));
    // None of the paths in this move contains a space, so any space found would come from the
    // formatting of the JSON.
    EXPECT_EQ(calls[0].body.find(' '), std::string::npos);  // compact
    EXPECT_EQ(tarnwick::kit::json::parse(calls[1].body),
              Json::parse(R"({"paths":[{"from":{"driveId":"d1","path":"/a/"},
                                        "to":{"driveId":"d1","path":"/b"}}]})"));
    EXPECT_EQ(calls[1].header("Content-Type"), "application/json");
    const std::string prefix = "/proxy/drive/api/v2/file-batch-operation?action=copy&override=";
    EXPECT_TRUE(calls[1].target.starts_with(prefix + "false&rename=true&asyncId="));
    EXPECT_TRUE(calls[2].target.starts_with(prefix + "true&rename=true&asyncId="));
    // Works because asyncId is the last parameter and a UUID has no "=" in it: the text after the
    // last "=" is the whole id.
    const std::string id1 = calls[1].target.substr(calls[1].target.rfind('=') + 1);
    const std::string id2 = calls[2].target.substr(calls[2].target.rfind('=') + 1);
    EXPECT_NE(id1, id2);
    for (const auto& id : {id1, id2}) {
        // A UUID in text form has 32 hexadecimal digits and 4 hyphens, 36 characters together. The
        // loop allows upper-case digits only; it does not check where the hyphens stand.
        ASSERT_EQ(id.size(), 36u);
        for (char ch : id) {
            EXPECT_TRUE((ch >= '0' && ch <= '9') || (ch >= 'A' && ch <= 'F') || ch == '-') << id;
        }
    }
}

// The copy's target carries a fresh UUID, so it stands apart from the table of fixed targets.
TEST(ClientCalls, CopyAccepts200And202AndItsResendKeepsTheUuid) {
    const std::string prefix =
        "/proxy/drive/api/v2/file-batch-operation?action=copy&override=true&rename=true&asyncId=";
    for (int status : {200, 202, 201, 204, 409}) {
        SCOPED_TRACE(status);
        Device device([&](const RawRequest&) { return answer(status, {}, "said"); });
        auto c = device.client();
        if (status == 200 || status == 202) {
            EXPECT_NO_THROW(c->copy("d1", "/a", "/b", true));
        } else {
            const auto e = caught([&] { c->copy("d1", "/a", "/b", true); });
            // Fatal, because the next line reads the first entry.
            ASSERT_EQ(device.calls().size(), 1u);
            // The UUID cannot be known beforehand, so the target is taken from what the device
            // received and the error must repeat precisely that.
            const std::string target = device.calls()[0].target;
            EXPECT_TRUE(target.starts_with(prefix)) << target;
            const std::string body = status == 204 ? "" : "said";
            EXPECT_EQ(e.value(),
                      UnifiDriveError::Case(UnifiDriveError::Http{status, target, body}));
        }
    }

    // The second half gives the copy a 401 first. Target and body must be the same in both tries,
    // so the UUID is made once per copy and not once per request.
    Device device(
        [](const RawRequest& r) { return r.header("X-CSRF-Token") ? answer(202) : answer(401); });
    auto c = device.client();
    c->copy("d1", "/a", "/b", true);
    const auto calls = device.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_TRUE(calls[0].target.starts_with(prefix)) << calls[0].target;
    EXPECT_EQ(calls[1].target, calls[0].target);
    EXPECT_EQ(calls[1].body, calls[0].body);
    EXPECT_EQ(calls[1].header("X-CSRF-Token"), "t1");
}

TEST(ClientCalls, DriveNamesAndIdsAreOneEncodedSegment) {
    // One body serves all three calls: list is the only one that has to decode it.
    Device device([](const RawRequest&) { return answer(200, {}, R"({"files":[]})"); });
    auto c = device.client();
    c->mkdir("My Media", "/é x");
    // The id and the path of one target are encoded to different depths. In the id, "é" (the bytes
    // C3 A9) becomes %C3%A9; in the path the percent signs are encoded once more and give
    // %25C3%25A9.
    c->list("id 1+é", "/é");
    c->emptyTrash("Tom's ~drive");
    const auto calls = device.calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].target,
              "/proxy/drive/api/v1/resources/shared/My%20Media/%C3%A9%20x?override=true");
    EXPECT_EQ(calls[1].target,
              "/proxy/drive/api/v2/drives/id%201%2B%C3%A9/files/%252F%25C3%25A9/children");
    EXPECT_EQ(calls[2].target, "/proxy/drive/api/v1/trash-resources/trash/shared/Tom%27s%20~drive");
}

TEST(ClientCalls, NamesIdsAndPathsThatWouldChangeTheTargetAreRefusedBeforeSending) {
    Device device([](const RawRequest&) { return answer(200, {}, R"({"files":[]})"); });
    auto c = device.client();
    // The length is passed explicitly because a string built from the bare literal would stop at
    // the zero byte and become the ordinary name "a".
    const std::vector<std::string> badNames = {"",           ".",   "..",
                                               "x/../Other", "a/b", std::string("a\0b", 3)};
    // A dot segment is refused wherever it stands: first, in the middle, last or as the whole
    // path.
    const std::vector<std::string> badPaths = {"/a/../b", "..",    "/./x",
                                               "a/.",     "/x/..", std::string("/a\0b", 4)};
    // The calls are gathered first and run in one loop later, each with a label saying which input
    // it used. The labels do not say which method was called.
    std::vector<std::pair<std::string, std::function<void()>>> calls;
    for (const auto& n : badNames) {
        // `n` is captured by copy since the lambda runs after this loop has ended, when a
        // reference to its variable would dangle. The client stays alive throughout and is
        // captured by reference.
        calls.emplace_back("name " + n, [&, n] { c->mkdir(n, "/a"); });
        calls.emplace_back("name " + n, [&, n] { c->deleteItem(n, "/a"); });
        calls.emplace_back("name " + n, [&, n] { c->move(n, "/a", "/b"); });
        calls.emplace_back("name " + n, [&, n] { c->restore(n, "/a"); });
        calls.emplace_back("name " + n, [&, n] { c->deletePermanent(n, "/a"); });
        calls.emplace_back("name " + n, [&, n] { c->emptyTrash(n); });
        calls.emplace_back("id " + n, [&, n] { c->stat(n, "/a"); });
        calls.emplace_back("id " + n, [&, n] { c->list(n, "/a"); });
        calls.emplace_back("id " + n, [&, n] { c->trashList(n); });
        calls.emplace_back("id " + n, [&, n] { c->copy(n, "/a", "/b", false); });
    }
    for (const auto& p : badPaths) {
        calls.emplace_back("path " + p, [&, p] { c->mkdir("Media", p); });
        calls.emplace_back("path " + p, [&, p] { c->deleteItem("Media", p); });
        // Move has two paths and both must be checked, so the bad one is tried first as the source
        // and then as the destination.
        calls.emplace_back("path " + p, [&, p] { c->move("Media", p, "/b"); });
        calls.emplace_back("path " + p, [&, p] { c->move("Media", "/a", p); });
        calls.emplace_back("path " + p, [&, p] { c->copy("d1", p, "/b", true); });
        calls.emplace_back("path " + p, [&, p] { c->restore("Media", p); });
        calls.emplace_back("path " + p, [&, p] { c->deletePermanent("Media", p); });
        calls.emplace_back("path " + p, [&, p] { c->stat("d1", p); });
        calls.emplace_back("path " + p, [&, p] { c->list("d1", p); });
    }
    for (const auto& [what, call] : calls) {
        SCOPED_TRACE(what);
        const auto e = caught(call);
        // Fatal, because as<BadResponse>() is dereferenced on the next line and the error might be
        // of another kind.
        ASSERT_TRUE(e.is<UnifiDriveError::BadResponse>());
        const std::string text = e.as<UnifiDriveError::BadResponse>()->text;
        EXPECT_TRUE(text.starts_with("invalid drive name") ||
                    text.starts_with("invalid drive id") || text.starts_with("invalid device path"))
            << text;
    }
    // Looks at all requests, logins included, so not even a login may be sent for a refused input.
    // It has to come before the last call of the test, which does reach the device.
    EXPECT_TRUE(device.server.requests().empty());
    // Dots inside a name are ordinary characters.
    EXPECT_NO_THROW(c->mkdir("..hidden", "/a..b/.c/..."));
}

TEST(ClientDrives, ResolveByNormalFormCachesAndKeepsTheLaterOfTwoNames) {
    // The device lists "Café" decomposed (e + combining acute), the caller asks composed.
    const std::string listing =
        R"({"drives":[{"id":"d1","name":"Cafe\u0301","type":"t"},{"id":"d2","name":"Twin","type":"t"},{"id":"d3","name":"Twin","type":"t"}]})";
    Device device([&](const RawRequest&) { return answer(200, {}, listing); });
    auto c = device.client();
    EXPECT_EQ(c->resolveDrive("Caf\xC3\xA9").id, "d1");
    // Both "Twin" entries are in the one listing, and the later one wins.
    EXPECT_EQ(c->resolveDrive("Twin").id, "d3");
    EXPECT_EQ(device.calls().size(), 1u);  // the second came from the cache
    // A name that is not in the cache makes the client list the drives again before it gives up.
    // The two lookups of "Nope" add two requests to the first one, which makes three.
    const auto e = caught([&] { c->resolveDrive("Nope"); });
    EXPECT_EQ(e.value(), UnifiDriveError::Case(UnifiDriveError::DriveNotFound{"Nope"}));
    EXPECT_THROW(c->resolveDrive("Nope"), UnifiDriveError);
    EXPECT_EQ(device.calls().size(), 3u);                            // a miss lists again each time
    // The bytes CC 81 are the combining accent, so this name differs from the listed one only in
    // its small "c".
    EXPECT_THROW(c->resolveDrive("cafe\xCC\x81"), UnifiDriveError);  // no case folding
}

TEST(ClientConcurrency, TwoCallsOfOneClientAreInFlightTogether) {
    // These three are declared before the Device because its handler refers to them: locals are
    // destroyed in reverse order, so the server goes first.
    std::mutex m;
    std::condition_variable cv;
    int arrived = 0;
    Device device([&](const RawRequest&) {
        std::unique_lock lock(m);
        ++arrived;
        cv.notify_all();
        // The first request waits here until the second has arrived, and both are then answered.
        // If the client sent its calls one after the other, the first would wait out the ten
        // seconds and get the 503. `arrived` only grows, so the second request finds the condition
        // already met.
        const bool met = cv.wait_for(lock, std::chrono::seconds(10), [&] { return arrived >= 2; });
        return met ? answer(200, {}, drivesBody) : answer(503, {}, "alone");
    });
    auto c = device.client();
    std::atomic<int> ok{0};
    // The comparison adds 1 for a full listing and 0 otherwise, so the sum is 2 only when both
    // threads got both drives.
    std::thread a([&] { ok += c->listDrives().size() == 2; });
    std::thread b([&] { ok += c->listDrives().size() == 2; });
    a.join();
    b.join();
    EXPECT_EQ(ok.load(), 2);
}

TEST(ClientConcurrency, CancellationEndsACallWithCancelled) {
    Device device([](const RawRequest&) {
        // Far longer than the 200 milliseconds before the stop request. The call is therefore
        // still waiting when it is cancelled, and one that ignored the token would return the
        // drives and fail the test.
        std::this_thread::sleep_for(std::chrono::seconds(3));
        return answer(200, {}, drivesBody);
    });
    auto c = device.client();
    std::stop_source stop;
    // The stop has to come from a second thread because listDrives blocks this one until it ends.
    std::thread t([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        stop.request_stop();
    });
    EXPECT_THROW(c->listDrives(stop.get_token()), tarnwick::platform::Cancelled);
    t.join();
}

TEST(ClientSecrets, NoPasswordOrTokenInErrorTexts) {
    // The login gives "t1", which the mkdir then sends, and the failing answer brings a newer
    // token. The error text is searched for the one that was sent.
    Device device([](const RawRequest&) { return answer(500, {{"X-Csrf-Token", "tok-xyz"}}); });
    auto c = device.client();
    c->login();
    try {
        c->mkdir("Media", "/a");
        ADD_FAILURE();
    } catch (const UnifiDriveError& e) {
        EXPECT_EQ(std::string(e.what()).find("t1"), std::string::npos);
        EXPECT_EQ(e.describe().find(password), std::string::npos);
    }
    // Nothing is expected to listen on this port, so the login fails while connecting. That covers
    // the transport's own error texts beside the ones made from an HTTP answer.
    UnifiDriveClient closed("http://127.0.0.1:1", "alice", password, "local", false);
    try {
        closed.login();
        ADD_FAILURE();
    } catch (const tarnwick::platform::HttpTransportError& e) {
        EXPECT_EQ(std::string(e.what()).find(password), std::string::npos);
    }
}

using MemoryPins = tarnwick::platform::MemoryTlsPinStore;

// Three clients use the same certificate. With the switch off it is refused; with the switch on
// the first contact stores its pin and a later client with the same store accepts it; with a store
// that holds another certificate's pin it is refused again.
TEST(ClientTls, SelfSignedDeviceIsRefusedWithoutTheSwitchAndPinnedWithIt) {
    tarnwick::test::TempDir dir("client-tls");
    const auto cert = tarnwick::test::makeTestCertificate(dir.path(), "device");
    const auto other = tarnwick::test::makeTestCertificate(dir.path(), "other");
    tarnwick::test::LoopbackServer s(cert.certFile, cert.keyFile);
    s.server().Post("/api/auth/login", [](const httplib::Request&, httplib::Response& res) {
        res.set_header("X-Csrf-Token", "t1");
    });
    s.server().Get("/proxy/drive/api/v1/drives",
                   [](const httplib::Request& req, httplib::Response& res) {
                       // The drives are given only with the token, so a successful listing has
                       // gone through the 401, the login and the resend over TLS.
                       if (req.get_header_value("X-CSRF-Token") != "t1") {
                           res.status = 401;
                           return;
                       }
                       res.set_content(drivesBody, "application/json");
                   });
    s.start();

    UnifiDriveClient strict(s.baseUrl(), "alice", password, "local", false);
    try {
        strict.listDrives();
        ADD_FAILURE() << "a self-signed device must be refused with the switch off";
    } catch (const tarnwick::platform::HttpTransportError& e) {
        EXPECT_TRUE(e.tlsFailure()) << e.what();
    }

    auto pins = std::make_shared<MemoryPins>();
    UnifiDriveClient pinned(s.baseUrl(), "alice", password, "local", true, pins);
    EXPECT_EQ(pinned.listDrives().size(), 2u);
    const std::string endpoint = "127.0.0.1:" + std::to_string(s.port());
    // The pin is stored under host and port together, without the scheme, and it equals the one
    // computed from the certificate file.
    EXPECT_EQ(pins->all()[endpoint], tarnwick::platform::spkiPinOfPemFile(cert.certFile));
    // A second client with the same store, which now has an entry for this endpoint. It is
    // compared with that entry and must match.
    UnifiDriveClient again(s.baseUrl(), "alice", password, "local", true, pins);
    EXPECT_EQ(again.listDrives().size(), 2u);

    auto stale = std::make_shared<MemoryPins>();
    // Puts the other certificate's pin under the server's endpoint, which looks to the client as
    // if the device had changed its certificate.
    stale->set(endpoint, tarnwick::platform::spkiPinOfPemFile(other.certFile));
    UnifiDriveClient changed(s.baseUrl(), "alice", password, "local", true, stale);
    try {
        changed.login();
        ADD_FAILURE() << "a changed certificate must be refused";
    } catch (const tarnwick::platform::HttpTransportError& e) {
        EXPECT_TRUE(e.certificateChanged());
        // The text must contain both pins, the stored one and the one the server presented, so
        // that a user can compare them.
        EXPECT_NE(std::string(e.what()).find(stale->all()[endpoint]), std::string::npos);
        EXPECT_NE(std::string(e.what()).find(pins->all()[endpoint]), std::string::npos);
    }
}

}  // namespace
