// The Drive client against the Drive service emulator, over HTTP and over HTTPS with a
// certificate the test makes: every listing, file operation and Recycle Bin call end to end, the
// session rules under the emulator's fault hooks, names on the wire, and the certificate pin.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "kit/JsonStrict.h"
#include "kit/UnifiDriveClient.h"
#include "kit/UnifiDriveError.h"
#include "platform/http/HttpTransportError.h"
#include "platform/http/MemoryTlsPinStore.h"
#include "platform/http/SpkiPin.h"
#include "tests/support/DriveEmulator.h"
#include "tests/support/FileBytes.h"

namespace {

namespace fs = std::filesystem;
using tarnwick::emulator::kindName;
using tarnwick::kit::DecodingError;
using tarnwick::kit::UnifiDriveClient;
using tarnwick::kit::UnifiDriveError;
using tarnwick::platform::HttpTransportError;
using tarnwick::test::DriveEmulator;
using tarnwick::test::DriveEmulatorOptions;
using tarnwick::test::RequestKind;
using tarnwick::test::writeText;

// Turns a listing into a set, so that comparisons do not depend on the order the device answers
// in. Equal names collapse into one entry; checks that care about the number of items use size()
// on the listing instead.
std::set<std::string> names(const std::vector<tarnwick::kit::DriveNode>& nodes) {
    std::set<std::string> out;
    for (const auto& n : nodes) {
        out.insert(n.name);
    }
    return out;
}

// Each test runs twice, with GetParam() false for HTTP and true for HTTPS. GoogleTest builds a new
// fixture for each run, so drives, sessions, the request log, armed faults and pins never carry
// over from one test to another.
class ClientEmulator : public ::testing::TestWithParam<bool> {
protected:
    // The second drive is spelled with a plain e followed by the combining acute accent (bytes CC
    // 81), not with the single character C3 A9. DrivesResolveByNormalForm and the wire targets
    // depend on this exact spelling.
    DriveEmulator em{DriveEmulatorOptions{
        GetParam(), {{"alice", "alice-password"}}, {{"Media", ""}, {"Cafe\xCC\x81", ""}}}};
    // Shared by all clients of one test, so a pin stored through one of them holds for the next
    // one as well.
    std::shared_ptr<tarnwick::platform::MemoryTlsPinStore> pins =
        std::make_shared<tarnwick::platform::MemoryTlsPinStore>();

    // The slash added to the base URL is deliberate: PathEncodingsOnTheWire still expects targets
    // with a single leading slash. The self-signed switch follows em.https(), because with it off
    // the emulator's own certificate is refused. The client is handed out without a session; tests
    // that skip login() rely on the first call logging in when it has to.
    std::unique_ptr<UnifiDriveClient> client() {
        return std::make_unique<UnifiDriveClient>(em.baseURL() + "/", em.username(), em.password(),
                                                  "local", em.https(), pins);
    }
    // Counts login requests that reached the emulator, failed ones included, since the log was
    // last cleared. Tests use it to prove that a call did or did not log in behind the scenes.
    std::size_t logins() const { return em.requests(RequestKind::login).size(); }
};

INSTANTIATE_TEST_SUITE_P(Transport, ClientEmulator, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "https" : "http"; });

TEST_P(ClientEmulator, EveryCallWorksEndToEnd) {
    auto c = client();
    c->login();
    const auto drives = c->listDrives();
    ASSERT_EQ(drives.size(), 2u);
    const auto media = c->resolveDrive("Media");
    EXPECT_EQ(media.id, em.driveID("Media"));
    const fs::path root = em.drivePath("Media");

    c->mkdir("Media", "/Photos");
    c->mkdir("Media", "/Photos/New Folder");
    EXPECT_TRUE(fs::is_directory(root / "Photos" / "New Folder"));
    const auto folder = c->stat(media.id, "/Photos/New Folder");
    ASSERT_TRUE(folder);
    EXPECT_TRUE(folder->isDir);
    // A missing item is an empty result of stat and not an exception.
    EXPECT_EQ(c->stat(media.id, "/Photos/none"), std::nullopt);

    // The emulator serves the drive from a real directory, so a file written straight to disk must
    // show up in the next listing and stat. Its three bytes give the size checked below.
    writeText(root / "Photos" / "a.txt", "abc");
    EXPECT_EQ(names(c->list(media.id, "/Photos")), (std::set<std::string>{"New Folder", "a.txt"}));
    const auto file = c->stat(media.id, "/Photos/a.txt");
    ASSERT_TRUE(file);
    EXPECT_EQ(file->size, 3);

    c->move("Media", "/Photos/a.txt", "/Photos/b.txt");
    EXPECT_FALSE(fs::exists(root / "Photos" / "a.txt"));
    EXPECT_TRUE(fs::exists(root / "Photos" / "b.txt"));
    // Copy takes the drive's id where move takes its name. The source has to stay in place,
    // because the delete that follows still needs /Photos/b.txt.
    c->copy(media.id, "/Photos/b.txt", "/c.txt", false);

    c->deleteItem("Media", "/Photos/b.txt");
    EXPECT_FALSE(fs::exists(root / "Photos" / "b.txt"));
    EXPECT_EQ(names(c->trashList(media.id)), (std::set<std::string>{"b.txt"}));
    // Restore takes the path inside the Recycle Bin, here /b.txt, not the path the file was
    // deleted from. The device remembers the origin and puts the file back under /Photos.
    c->restore("Media", "/b.txt");
    EXPECT_TRUE(fs::exists(root / "Photos" / "b.txt"));
    EXPECT_TRUE(c->trashList(media.id).empty());

    // The restored file goes to the bin a second time, so that deletePermanent has something to
    // remove. The bin path is /b.txt again.
    c->deleteItem("Media", "/Photos/b.txt");
    c->deletePermanent("Media", "/b.txt");
    EXPECT_TRUE(c->trashList(media.id).empty());
    EXPECT_FALSE(fs::exists(root / "Photos" / "b.txt"));

    c->deleteItem("Media", "/Photos/New Folder");
    EXPECT_EQ(c->trashList(media.id).size(), 1u);
    c->emptyTrash("Media");
    EXPECT_TRUE(c->trashList(media.id).empty());
    // The login at the top is the one login of the whole sequence, so no call was refused for its
    // session or token on the way.
    EXPECT_EQ(logins(), 1u);
}

TEST_P(ClientEmulator, ErrorStatusesOfEachCallKind) {
    auto c = client();
    const std::string id = em.driveID("Media");
    struct Case {
        RequestKind kind;
        std::function<void()> call;
    };
    // The paths need not exist, because the armed 503 is the answer each call gets. The captures
    // refer to c and id, which outlive the vector.
    const std::vector<Case> cases = {
        {RequestKind::drives, [&] { c->listDrives(); }},
        {RequestKind::list, [&] { c->list(id, "/"); }},
        {RequestKind::stat, [&] { c->stat(id, "/x"); }},
        {RequestKind::mkdir, [&] { c->mkdir("Media", "/x"); }},
        {RequestKind::remove, [&] { c->deleteItem("Media", "/x"); }},
        {RequestKind::move, [&] { c->move("Media", "/x", "/y"); }},
        {RequestKind::copy, [&] { c->copy(id, "/x", "/y", true); }},
        {RequestKind::trashList, [&] { c->trashList(id); }},
        {RequestKind::restore, [&] { c->restore("Media", "/x"); }},
        {RequestKind::trashDelete, [&] { c->deletePermanent("Media", "/x"); }},
        {RequestKind::trashEmpty, [&] { c->emptyTrash("Media"); }},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(kindName(k.kind));
        // A single failure is armed per call. If the client resent a request after a 503, the
        // second attempt would meet the real emulator and listDrives, for one, would succeed and
        // land in ADD_FAILURE.
        em.failNext(k.kind, 503, 1, "busy");
        try {
            k.call();
            ADD_FAILURE() << "a 503 must fail the call";
        } catch (const UnifiDriveError& e) {
            const auto* http = e.as<UnifiDriveError::Http>();
            ASSERT_NE(http, nullptr) << e.what();
            EXPECT_EQ(http->status, 503);
            EXPECT_EQ(http->body, "busy");
            const auto sent = em.requests(k.kind);
            ASSERT_FALSE(sent.empty());
            // The error must carry the request target exactly as sent, escapes and query included.
            // The last logged request of this kind is the one that failed.
            EXPECT_EQ(http->path, sent.back().target);
        }
    }
}

// Statuses the device may answer that each call must take, or refuse although they are 2xx.
TEST_P(ClientEmulator, AcceptedAndRefusedStatusesOfEachCall) {
    auto c = client();
    c->login();
    const std::string id = em.driveID("Media");
    // One drive, while the emulator has two: a count of 1 proves that the result was read from
    // this body and not from a regular answer.
    const std::string drives = R"({"drives":[{"id":"d","name":"Media","type":"personal"}]})";
    enum class Outcome { ok, http, decoding };
    struct Case {
        RequestKind kind;
        std::function<void()> call;
        int status;
        std::string body;
        Outcome outcome;
    };
    // The calls that read JSON take other 2xx codes as long as the body parses: 203 and 206 pass,
    // while an empty 204 is a decoding error. The calls that change something take 200 alone, so
    // 201, 202 and 204 are errors there. Stat turns 404 into an empty result but still fails on
    // 403. An empty 200 is enough for a delete, which then returns nullopt, and restore returns
    // the path found under data.
    const std::vector<Case> cases = {
        {RequestKind::drives, [&] { EXPECT_EQ(c->listDrives().size(), 1u); }, 203, drives,
         Outcome::ok},
        {RequestKind::list, [&] { EXPECT_TRUE(c->list(id, "/").empty()); }, 206, "{}", Outcome::ok},
        {RequestKind::list, [&] { c->list(id, "/"); }, 204, "", Outcome::decoding},
        {RequestKind::stat, [&] { EXPECT_EQ(c->stat(id, "/x"), std::nullopt); }, 404, "gone",
         Outcome::ok},
        {RequestKind::stat, [&] { c->stat(id, "/x"); }, 403, "no", Outcome::http},
        {RequestKind::trashList, [&] { c->trashList(id); }, 204, "", Outcome::decoding},
        {RequestKind::mkdir, [&] { c->mkdir("Media", "/x"); }, 201, "made", Outcome::http},
        {RequestKind::mkdir, [&] { c->mkdir("Media", "/x"); }, 204, "", Outcome::http},
        {RequestKind::remove, [&] { c->deleteItem("Media", "/x"); }, 204, "", Outcome::http},
        {RequestKind::remove, [&] { EXPECT_EQ(c->deleteItem("Media", "/x"), std::nullopt); }, 200,
         "", Outcome::ok},
        {RequestKind::move, [&] { c->move("Media", "/x", "/y"); }, 201, "moved", Outcome::http},
        {RequestKind::copy, [&] { c->copy(id, "/x", "/y", false); }, 200, "", Outcome::ok},
        {RequestKind::copy, [&] { c->copy(id, "/x", "/y", false); }, 201, "copied", Outcome::http},
        {RequestKind::restore, [&] { c->restore("Media", "/x"); }, 204, "", Outcome::http},
        {RequestKind::restore, [&] { EXPECT_EQ(c->restore("Media", "/x"), "/x"); }, 200,
         R"({"data":{"path":"/x"}})", Outcome::ok},
        {RequestKind::trashDelete, [&] { c->deletePermanent("Media", "/x"); }, 204, "",
         Outcome::http},
        {RequestKind::trashEmpty, [&] { c->emptyTrash("Media"); }, 204, "", Outcome::http},
        {RequestKind::trashEmpty, [&] { c->emptyTrash("Media"); }, 202, "later", Outcome::http},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(std::string(kindName(k.kind)) + " " + std::to_string(k.status));
        em.failNext(k.kind, k.status, 1, k.body);
        switch (k.outcome) {
            case Outcome::ok:
                // The expectations inside the lambda run here too, so an ok case checks the
                // returned value as well as the absence of an exception.
                EXPECT_NO_THROW(k.call());
                break;
            case Outcome::decoding:
                EXPECT_THROW(k.call(), DecodingError);
                break;
            case Outcome::http:
                try {
                    k.call();
                    ADD_FAILURE() << "the status must fail the call";
                } catch (const UnifiDriveError& e) {
                    const auto sent = em.requests(k.kind);
                    ASSERT_FALSE(sent.empty());
                    // Compares the whole error value and then its text. For the refused mkdir the
                    // text is "HTTP 201 for ", the target, and ": made"; with an empty body it
                    // still ends in the colon and a space.
                    EXPECT_EQ(e.value(), UnifiDriveError::Case(UnifiDriveError::Http{
                                             k.status, sent.back().target, k.body}));
                    EXPECT_EQ(e.what(), "HTTP " + std::to_string(k.status) + " for " +
                                            sent.back().target + ": " + k.body);
                }
                break;
        }
    }
    // None of these statuses, 403 included, may make the client log in again.
    EXPECT_EQ(logins(), 1u);
}

// Login answers other than 200 with a token fail the login and keep the token held before.
TEST_P(ClientEmulator, LoginStatusesKeepTheEarlierToken) {
    auto c = client();
    c->login();
    const auto token = c->csrfToken();
    ASSERT_TRUE(token);
    struct Case {
        int status;
        std::string body;
        std::map<std::string, std::string> headers;
        UnifiDriveError::Case error;
    };
    // The 201 case carries a token and must fail all the same, so "fresh" may never show up in
    // csrfToken(). The last case is the reverse: the status is right but there is no token, which
    // is a different error from a refused login.
    const std::vector<Case> cases = {
        {204, "", {}, UnifiDriveError::LoginFailed{204, ""}},
        {201, "created", {{"X-Csrf-Token", "fresh"}}, UnifiDriveError::LoginFailed{201, "created"}},
        {401, "wrong password", {}, UnifiDriveError::LoginFailed{401, "wrong password"}},
        {200, "{}", {}, UnifiDriveError::MissingCSRF{}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.status);
        em.failNext(RequestKind::login, k.status, 1, k.body, k.headers);
        try {
            c->login();
            ADD_FAILURE() << "the login must fail";
        } catch (const UnifiDriveError& e) {
            EXPECT_EQ(e.value(), k.error) << e.what();
        }
        EXPECT_EQ(c->csrfToken(), token);
    }
    EXPECT_NO_THROW(c->listDrives());  // the session of the first login still holds
    // One successful login plus the four refused ones; the listing just before added none.
    EXPECT_EQ(logins(), 5u);
}

// Every call's request target exactly as sent, and the emulator finds each item by it.
TEST_P(ClientEmulator, PathEncodingsOnTheWire) {
    auto c = client();
    const std::string id = em.driveID("Media");
    const std::string v1 = "/proxy/drive/api/v1/resources/shared/";
    // The v1 targets encode the path once and keep its slashes. In v2 the whole path is one
    // segment and is encoded twice: a slash becomes %2F and then %252F, a space %20 and then
    // %2520, a plus sign %2B and then %252B.
    const std::string v2 = "/proxy/drive/api/v2/drives/" + id + "/files/";
    const std::string trash = "/proxy/drive/api/v1/trash-resources/trash/shared/";
    struct Case {
        RequestKind kind;
        std::function<void()> call;
        std::string target;
    };
    // The order matters, as each case works on what the earlier ones left: the folder is made,
    // filled, listed, its item deleted, listed in the bin and restored, and then the folder itself
    // is deleted for good. Some paths lack the leading slash or have a trailing one, and the
    // expected targets show that both spellings are evened out.
    const std::vector<Case> cases = {
        {RequestKind::mkdir, [&] { c->mkdir("Media", "My Files/"); },
         v1 + "Media/My%20Files?override=true"},
        {RequestKind::mkdir, [&] { c->mkdir("Media", "/My Files/a+b \xC3\xA9"); },
         v1 + "Media/My%20Files/a%2Bb%20%C3%A9?override=true"},
        {RequestKind::stat, [&] { ASSERT_TRUE(c->stat(id, "/My Files/a+b \xC3\xA9")); },
         v2 + "%252FMy%2520Files%252Fa%252Bb%2520%25C3%25A9"},
        {RequestKind::list, [&] { EXPECT_EQ(c->list(id, "/My Files").size(), 1u); },
         v2 + "%252FMy%2520Files/children"},
        {RequestKind::list, [&] { EXPECT_EQ(c->list(id, "/").size(), 1u); }, v2 + "%252F/children"},
        {RequestKind::remove, [&] { c->deleteItem("Media", "/My Files/a+b \xC3\xA9/"); },
         v1 + "Media/My%20Files/a%2Bb%20%C3%A9"},
        {RequestKind::trashList, [&] { EXPECT_EQ(c->trashList(id).size(), 1u); },
         v2 + "%252F%252F/children?limit=1000&orderBy=isDir%20desc&rootType=trash"},
        {RequestKind::restore, [&] { c->restore("Media", "a+b \xC3\xA9"); },
         trash + "Media/a%2Bb%20%C3%A9"},
        {RequestKind::remove, [&] { c->deleteItem("Media", "/My Files"); },
         v1 + "Media/My%20Files"},
        {RequestKind::trashDelete, [&] { c->deletePermanent("Media", "/My Files"); },
         trash + "Media/My%20Files"},
        {RequestKind::mkdir, [&] { c->mkdir("Cafe\xCC\x81", "/x"); },
         v1 + "Cafe%CC%81/x?override=true"},
        {RequestKind::trashEmpty, [&] { c->emptyTrash("Cafe\xCC\x81"); }, trash + "Cafe%CC%81"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.target);
        EXPECT_NO_THROW(k.call());
        const auto sent = em.requests(k.kind);
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(sent.back().target, k.target);
        EXPECT_EQ(sent.back().status, 200) << "the emulator did not find the item by its path";
    }
    EXPECT_TRUE(fs::is_directory(em.drivePath("Cafe\xCC\x81") / "x"));
    EXPECT_FALSE(fs::exists(em.drivePath("Media") / "My Files"));
    // The restore and the permanent delete have each taken their item out of this bin. The
    // emptyTrash case was aimed at the other drive.
    EXPECT_TRUE(fs::is_empty(em.recycleBinPath("Media")));
}

// While the device holds both answers back, both requests of the one client have reached it.
TEST_P(ClientEmulator, TwoCallsOfOneClientAreInFlightTogether) {
    auto c = client();
    c->login();
    const std::string id = em.driveID("Media");
    // Drops the login above from the log, so the last check of this test sees only logins caused
    // by the two threads.
    em.clearRequests();
    em.delay(RequestKind::list, 4000, 2);
    // Sized before the threads start, and each thread writes its own element alone, so no lock is
    // needed.
    std::vector<std::string> outcomes(2);
    std::vector<std::thread> calls;
    for (std::size_t i = 0; i < 2; ++i) {
        calls.emplace_back([&, i] {
            // An exception that left the thread function would end the whole test program, so it
            // is kept as text and compared after the join.
            try {
                outcomes[i] = "listed " + std::to_string(c->list(id, "/").size());
            } catch (const std::exception& e) {
                outcomes[i] = e.what();
            }
        });
    }
    bool bothPending = false;
    // The deadline keeps the test from hanging if a request never reaches the emulator.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!bothPending && std::chrono::steady_clock::now() < give_up) {
        std::size_t pending = 0;
        std::size_t finished = 0;
        // A logged request has status 0 until it is answered. Two such entries at once mean both
        // calls are in flight. A client that sent them one after the other would show a finished
        // entry first, and the loop would end with bothPending still false.
        for (const auto& r : em.requests(RequestKind::list)) {
            (r.status == 0 ? pending : finished) += 1;
        }
        bothPending = pending == 2;
        if (finished > 0) {
            break;  // one answer came before the other request was sent
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Joining comes before any check, since outcomes may be read only once the threads are done,
    // and a thread destroyed while still joinable would end the program.
    for (auto& t : calls) {
        t.join();
    }
    EXPECT_TRUE(bothPending) << "the second request waited for the first answer";
    EXPECT_EQ(outcomes, (std::vector<std::string>{"listed 0", "listed 0"}));
    EXPECT_TRUE(em.requests(RequestKind::login).empty());
}

TEST_P(ClientEmulator, ADeviceThatClosedItsConnectionsBetweenCallsCostsNoError) {
    auto c = client();
    EXPECT_EQ(c->listDrives().size(), 2u);
    // A restart closes every connection the client keeps, and ends the session too.
    em.restart();
    EXPECT_EQ(c->listDrives().size(), 2u);
    // Two and not three: the log starts afresh with the restart, so the listing made before it is
    // not counted.
    EXPECT_EQ(em.requests(RequestKind::drives).size(), 2u) << "the refused call and its resend";
    EXPECT_EQ(c->listDrives().size(), 2u);
}

TEST_P(ClientEmulator, AnExpiredSessionLogsInOnceAndResends) {
    auto c = client();
    c->login();
    em.expireSessions();
    EXPECT_EQ(c->listDrives().size(), 2u);
    EXPECT_EQ(logins(), 2u);
    // Unlike a restart, expiring the sessions keeps the log. The two entries are the refused
    // request and its resend after the new login.
    EXPECT_EQ(em.requests(RequestKind::drives).size(), 2u);
}

TEST_P(ClientEmulator, ASecond401IsHandedBackAndAFailedLoginIsTheCallsError) {
    auto c = client();
    // Two refusals are armed, so a resend after a login meets 401 again. The call must then end
    // with that status instead of going round once more.
    em.failNext(RequestKind::list, 401, 2, "nope");
    try {
        c->list(em.driveID("Media"), "/");
        ADD_FAILURE();
    } catch (const UnifiDriveError& e) {
        ASSERT_TRUE(e.is<UnifiDriveError::Http>()) << e.what();
        EXPECT_EQ(e.status(), 401);
    }
    // One login for the whole call, though this client had no session when it began.
    EXPECT_EQ(logins(), 1u);

    em.expireSessions();
    // The listing finds its session gone and the login meant to renew it is refused. The caller
    // must see the login's own status and body, not the 401 that led to it.
    em.failNext(RequestKind::login, 403, 1, "locked out");
    try {
        c->listDrives();
        ADD_FAILURE();
    } catch (const UnifiDriveError& e) {
        EXPECT_EQ(e.value(),
                  UnifiDriveError::Case(UnifiDriveError::LoginFailed{403, "locked out"}));
    }
}

TEST_P(ClientEmulator, RotatedTokensAreAdoptedFromEveryAnswer) {
    auto c = client();
    c->login();
    const auto first = c->csrfToken();
    // A rotation on an error answer counts too: the failing call carries the new token back.
    em.rotateToken(RequestKind::drives, 1);
    c->listDrives();
    EXPECT_NE(c->csrfToken(), first);
    // Puts the adopted token to use. If the client still sent the old one, it would be refused and
    // have to log in, which the count at the end would show.
    c->list(em.driveID("Media"), "/");
    // Both headers on one answer, the old token as X-Csrf-Token: x-updated-csrf-token wins.
    em.rotateToken(RequestKind::list, 1, true);
    // Taken after the rotation is armed but before any answer carries it, so this is still the
    // token in force. Had the old token's header won, the value would be unchanged after the next
    // listing.
    const auto beforeDecoy = c->csrfToken();
    c->list(em.driveID("Media"), "/");
    EXPECT_NE(c->csrfToken(), beforeDecoy);
    c->listDrives();
    EXPECT_EQ(logins(), 1u);  // every rotated token was taken without a new login
}

// The device rotates the token on an answer that fails; the old token is refused from then on,
// so the next call succeeds without a login only if the failing answer's token was taken.
TEST_P(ClientEmulator, ATokenRotatedOnAnErrorAnswerIsAdopted) {
    auto c = client();
    c->login();
    const auto first = c->csrfToken();
    const std::string id = em.driveID("Media");
    for (int status : {503, 404, 409}) {
        SCOPED_TRACE(status);
        // Both hooks are armed for the same next listing, so one answer carries the error status
        // and the new token together.
        em.rotateToken(RequestKind::list, 1);
        em.failNext(RequestKind::list, status, 1, "no");
        try {
            c->list(id, "/");
            ADD_FAILURE() << "the status must fail the call";
        } catch (const UnifiDriveError& e) {
            EXPECT_EQ(e.status(), status) << e.what();
        }
        // Has to pass in each round on the token from the failed answer; the login count after the
        // loop would reveal a fallback to a new login.
        EXPECT_NO_THROW(c->listDrives());
    }
    EXPECT_NE(c->csrfToken(), first);
    EXPECT_EQ(logins(), 1u);
}

TEST_P(ClientEmulator, LoginTokenHeaderForms) {
    struct Case {
        std::string mode;
        bool ok;
    };
    for (const auto& k :
         std::vector<Case>{{"csrf", true}, {"updated", true}, {"both", true}, {"none", false}}) {
        SCOPED_TRACE(k.mode);
        // A new client for each mode, so no token from an earlier round is held. The check that
        // csrfToken() is empty after the failed login depends on this.
        auto c = client();
        em.loginTokenHeaders(k.mode);
        if (k.ok) {
            c->login();
            EXPECT_NO_THROW(c->listDrives());  // the token taken is the one the device honours
        } else {
            try {
                c->login();
                ADD_FAILURE();
            } catch (const UnifiDriveError& e) {
                EXPECT_TRUE(e.is<UnifiDriveError::MissingCSRF>());
            }
            EXPECT_FALSE(c->csrfToken());
        }
    }
}

TEST_P(ClientEmulator, OddNamesReachTheDeviceAsThemselves) {
    auto c = client();
    const std::string id = em.driveID("Media");
    // Each name holds characters that mean something else in a URL: %41 must not turn into A, a
    // plus sign must not become a space, and # or ? must not cut the path short.
    for (const std::string name : {"My Files", "a+b %41 é", "~tilde's (1)", "#hash?q=1&x"}) {
        SCOPED_TRACE(name);
        c->mkdir("Media", "/" + name);
        EXPECT_TRUE(fs::is_directory(em.drivePath("Media") / name));
        ASSERT_TRUE(c->stat(id, "/" + name));
        EXPECT_TRUE(c->list(id, "/" + name).empty());
        c->move("Media", "/" + name, "/" + name + " 2");
        EXPECT_TRUE(fs::is_directory(em.drivePath("Media") / (name + " 2")));
        c->deleteItem("Media", "/" + name + " 2");
        // The item was deleted from the top of the drive, so its path in the bin and its original
        // path are the same here.
        c->restore("Media", "/" + name + " 2");
        EXPECT_TRUE(fs::is_directory(em.drivePath("Media") / (name + " 2")));
    }
}

TEST_P(ClientEmulator, DrivesResolveByNormalForm) {
    auto c = client();
    // Asks with the single character C3 A9 for the drive stored as e plus combining accent. The
    // two differ byte for byte, so a match needs both brought to one normal form.
    EXPECT_EQ(c->resolveDrive("Caf\xC3\xA9").id, em.driveID("Cafe\xCC\x81"));
    c->mkdir("Cafe\xCC\x81", "/x");
    EXPECT_TRUE(fs::is_directory(em.drivePath("Cafe\xCC\x81") / "x"));
    try {
        c->resolveDrive("Nope");
        ADD_FAILURE();
    } catch (const UnifiDriveError& e) {
        EXPECT_STREQ(e.what(), "drive not found: Nope");
    }
}

TEST_P(ClientEmulator, RefusedTargetsSendNothing) {
    auto c = client();
    c->login();
    // With a session in place and an empty log, any request at all, a login included, would show
    // up in the final check.
    em.clearRequests();
    // Resolved as a path, this drive name would lead to the bin of Other. The calls below try the
    // same with an item path, a folder path and a drive id.
    EXPECT_THROW(c->emptyTrash("x/../Other"), UnifiDriveError);
    EXPECT_THROW(c->deletePermanent("Media", ".."), UnifiDriveError);
    EXPECT_THROW(c->mkdir("Media", "../Other/x"), UnifiDriveError);
    EXPECT_THROW(c->list("..", "/"), UnifiDriveError);
    EXPECT_TRUE(em.requests().empty());
}

TEST(ClientEmulatorTls, PinOnFirstUseAndRefuseAChangedCertificate) {
    DriveEmulator em(DriveEmulatorOptions{true});
    const std::string host = em.baseURL();
    UnifiDriveClient strict(host, em.username(), em.password(), "local", false);
    try {
        strict.login();
        ADD_FAILURE() << "the switch off must refuse the self-signed certificate";
    } catch (const HttpTransportError& e) {
        EXPECT_TRUE(e.tlsFailure()) << e.what();
    }

    auto pins = std::make_shared<tarnwick::platform::MemoryTlsPinStore>();
    UnifiDriveClient first(host, em.username(), em.password(), "local", true, pins);
    first.login();
    // Pins are filed under host and port without the scheme.
    const std::string endpoint = "127.0.0.1:" + std::to_string(em.port());
    // Read before the restart, which replaces the certificate. The same path is read again
    // afterwards to get the new pin.
    const std::string pinned = tarnwick::platform::spkiPinOfPemFile(em.certificatePath());
    EXPECT_EQ(pins->pin(endpoint), pinned);
    UnifiDriveClient same(host, em.username(), em.password(), "local", true, pins);
    EXPECT_NO_THROW(same.listDrives());

    // The new certificate is served on the same port, so the pin stored for this endpoint still
    // applies and must not match.
    em.restart(true);
    const std::string presented = tarnwick::platform::spkiPinOfPemFile(em.certificatePath());
    UnifiDriveClient changed(host, em.username(), em.password(), "local", true, pins);
    try {
        changed.listDrives();
        ADD_FAILURE() << "a new certificate must be refused";
    } catch (const HttpTransportError& e) {
        EXPECT_TRUE(e.certificateChanged());
        const std::string message = e.what();
        // The message has to name both pins, the stored one and the one presented, so that a user
        // can compare them.
        EXPECT_NE(message.find("certificate changed"), std::string::npos) << message;
        EXPECT_NE(message.find(pinned), std::string::npos) << message;
        EXPECT_NE(message.find(presented), std::string::npos) << message;
    }
    // A refused certificate must not overwrite the stored pin, or the next attempt would accept
    // it.
    EXPECT_EQ(pins->pin(endpoint), pinned);
}

TEST(ClientEmulatorTls, ANewKeyIsRefusedToAClientThatKeptItsConnection) {
    DriveEmulator em(DriveEmulatorOptions{true});
    auto pins = std::make_shared<tarnwick::platform::MemoryTlsPinStore>();
    UnifiDriveClient client(em.baseURL(), em.username(), em.password(), "local", true, pins);
    EXPECT_NO_THROW(client.listDrives());
    // By now the client has a session and has talked to the device twice, so the refusal below
    // cannot come from a first contact.
    EXPECT_NO_THROW(client.listDrives());
    const std::string pinned = tarnwick::platform::spkiPinOfPemFile(em.certificatePath());

    em.restart(true);
    try {
        client.listDrives();
        ADD_FAILURE() << "a new key must be refused on the next connection of the same client";
    } catch (const HttpTransportError& e) {
        EXPECT_TRUE(e.certificateChanged()) << e.what();
    }
    // Nothing went out to the device with the new key, the login with its password least of all.
    EXPECT_TRUE(em.requests().empty());
    // The port survives the restart, so this looks up the very entry made on first contact and
    // finds it unchanged.
    EXPECT_EQ(pins->pin("127.0.0.1:" + std::to_string(em.port())), pinned);
}

}  // namespace
