// The libcurl transport against loopback servers: statuses, bodies in both directions, idle
// limits, cancellation, cookies per client, header lines, kept connections, and the TLS pin.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/Cancelled.h"
#include "platform/http/HttpClient.h"
#include "platform/http/HttpTransportError.h"
#include "platform/http/MemoryTlsPinStore.h"
#include "platform/http/SpkiPin.h"
#include "tests/support/KeptConnectionServer.h"
#include "tests/support/LoopbackServer.h"
#include "tests/support/RawHttpServer.h"
#include "tests/support/TestCertificate.h"
#include "tests/support/TestEnv.h"

namespace {

using namespace std::chrono_literals;
using tarnwick::platform::Cancelled;
using tarnwick::platform::HttpClient;
using tarnwick::platform::HttpClientOptions;
using tarnwick::platform::HttpRequest;
using tarnwick::platform::HttpResponse;
using tarnwick::platform::HttpTransportError;
using tarnwick::test::KeptConnectionServer;
using tarnwick::test::LoopbackServer;

using MemoryPins = tarnwick::platform::MemoryTlsPinStore;

// Builds a request with only its URL set; the tests then add method, headers, body, limits and
// callbacks before HttpClient::perform sends it. A typical test registers routes, starts a
// loopback server, and compares what perform returns or throws with what the server saw. Handlers
// run on the server's threads, so a test that shares state with them has to order or guard the
// access, and long-running handlers watch a stopping flag so that they can end. The HTTPS tests
// also hand the client a shared pin store, which they fill, read or change between requests.
HttpRequest get(const std::string& url) {
    HttpRequest r;
    r.url = url;
    return r;
}

// Fills a string with bytes that depend on their position. The i / 7 term keeps the sequence from
// repeating every 256 bytes: index 0 gives 0, while index 256 gives 33536 + 36, which is 36 after
// the mask. A block that is lost, doubled or shifted in transfer therefore shows up in a
// comparison.
std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) {
        s[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
    }
    return s;
}

TEST(HttpClient, StatusesComeBackAsTheyAreAndRedirectsAreNotFollowed) {
    LoopbackServer s;
    std::atomic<int> targetHits{0};
    s.server().Get("/target", [&](const httplib::Request&, httplib::Response& res) {
        ++targetHits;
        res.set_content("target", "text/plain");
    });
    // The status wanted is part of the path, so one route serves the whole list: /status/404
    // answers 404 with "body of 404".
    s.server().Get(R"(/status/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
        res.status = std::stoi(req.matches[1]);
        // Redirect statuses name a real route, so a client that followed them would be counted in
        // targetHits instead of failing on a missing page.
        if (res.status / 100 == 3) {
            res.set_header("Location", "/target");
        }
        res.set_content("body of " + std::string(req.matches[1]), "text/plain");
    });
    s.start();
    HttpClient client;
    for (int status : {200, 201, 204, 301, 302, 307, 308, 401, 404, 500, 503}) {
        SCOPED_TRACE(status);
        HttpResponse r = client.perform(get(s.baseUrl() + "/status/" + std::to_string(status)));
        EXPECT_EQ(r.status, status);
        // HTTP allows no body on a 204, so there is none to compare.
        if (status != 204) {
            EXPECT_EQ(r.body, "body of " + std::to_string(status));
        }
    }
    EXPECT_EQ(targetHits.load(), 0);
}

TEST(HttpClient, MethodsAndBodiesReachTheServerAsSent) {
    LoopbackServer s;
    struct Seen {
        std::string method, body, contentType, contentLength, expect;
        bool hasContentType = false;
    };
    // The handler fills seen on a server thread while the test reads it on its own, so both sides
    // take this lock.
    std::mutex m;
    Seen seen;
    auto record = [&](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(m);
        // Copies every field afresh, so nothing from the previous case can satisfy the next one. A
        // missing header reads as an empty string here, which is why the presence of Content-Type
        // is recorded separately.
        seen = Seen{req.method,
                    req.body,
                    req.get_header_value("Content-Type"),
                    req.get_header_value("Content-Length"),
                    req.get_header_value("Expect"),
                    req.has_header("Content-Type")};
        res.status = 200;
    };
    for (const char* p : {"/x"}) {
        s.server().Post(p, record).Put(p, record).Patch(p, record).Delete(p, record).Get(p, record);
    }
    s.server().Options("/x", record);
    s.start();

    struct Case {
        std::string method;
        std::optional<std::string> body;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string wantContentType;  // "" = no Content-Type header at all
        std::string wantLength;
    };
    // The lengths show two rules: POST and PUT without a body still announce a length of 0, while
    // DELETE and GET send no Content-Length at all. The JSON text {"a":1} has 7 characters, hence
    // "7" in the first case.
    const std::vector<Case> cases = {
        {"POST", R"({"a":1})", {{"Content-Type", "application/json"}}, "application/json", "7"},
        {"POST", std::nullopt, {}, "", "0"},
        {"PUT", std::nullopt, {}, "", "0"},
        {"PATCH",
         std::string(70000, 'p'),
         {{"Content-Type", "application/offset+octet-stream"}},
         "application/offset+octet-stream",
         "70000"},
        {"DELETE", std::nullopt, {}, "", ""},
        {"GET", std::nullopt, {}, "", ""},
    };
    HttpClient client;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        HttpRequest r = get(s.baseUrl() + "/x");
        r.method = c.method;
        r.body = c.body;
        r.headers = c.headers;
        EXPECT_EQ(client.perform(r).status, 200);
        // Taken only after perform has returned; held during the request, it would block the
        // handler that has to write seen. It is released at the end of each pass, before the next
        // request.
        std::lock_guard lock(m);
        EXPECT_EQ(seen.method, c.method);
        EXPECT_EQ(seen.body, c.body.value_or(""));
        EXPECT_EQ(seen.hasContentType, !c.wantContentType.empty());
        EXPECT_EQ(seen.contentType, c.wantContentType);
        EXPECT_EQ(seen.contentLength, c.wantLength);
        // libcurl can add "Expect: 100-continue" to larger uploads by itself, which costs a wait
        // for the server's go-ahead; the 70000-byte PATCH checks that this header is not sent.
        EXPECT_EQ(seen.expect, "");
    }
}

// httplib serves HEAD through the GET route and announces the content's length without sending the
// content. The client must take the headers and finish, not wait for the announced 7 bytes.
TEST(HttpClient, HeadHasNoBody) {
    LoopbackServer s;
    s.server().Get("/h", [](const httplib::Request&, httplib::Response& res) {
        res.set_header("Upload-Offset", "42");
        res.set_content("ignored", "text/plain");
    });
    s.start();
    HttpClient client;
    HttpRequest r = get(s.baseUrl() + "/h");
    r.method = "HEAD";
    HttpResponse resp = client.perform(r);
    EXPECT_EQ(resp.status, 200);
    EXPECT_EQ(resp.headers.value("upload-offset"), "42");
    EXPECT_TRUE(resp.body.empty());
}

TEST(HttpClient, HeaderLinesKeptInOrderAndLookedUpByNameIgnoringCase) {
    // The answer is written out byte by byte because it needs an interim response, a repeated name
    // in different case and a folded line, in an exact order.
    tarnwick::test::RawHttpServer raw([](const tarnwick::test::RawRequest&) {
        return "HTTP/1.1 100 Continue\r\nX-Interim: no\r\n\r\n"
               "HTTP/1.1 401 Unauthorized\r\n"
               "X-Updated-CSRF-Token: second\r\n"
               "x-csrf-token: first\r\n"
               "X-Dup: a\r\n"
               "x-dup: b\r\n"
               "X-Folded: one\r\n  two\r\n"
               "Content-Length: 4\r\n"
               "Connection: close\r\n\r\n"
               "nope";
    });
    HttpClient client;
    HttpResponse r = client.perform(get(raw.baseUrl() + "/"));
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, "nope");
    ASSERT_GE(r.headers.lines().size(), 4u);
    // The first line kept belongs to the 401, not to the interim 100 response, whose headers must
    // be dropped when the final status line arrives.
    EXPECT_EQ(r.headers.lines()[0],
              (std::pair<std::string, std::string>{"X-Updated-CSRF-Token", "second"}));
    EXPECT_EQ(r.headers.lines()[1], (std::pair<std::string, std::string>{"x-csrf-token", "first"}));
    EXPECT_EQ(r.headers.value("X-CSRF-TOKEN"), "first");
    EXPECT_EQ(r.headers.value("x-updated-csrf-token"), "second");
    // With a repeated name, the lookup gives the later value: "X-Dup: a" is followed by "x-dup:
    // b", so the result is "b".
    EXPECT_EQ(r.headers.value("X-DUP"), "b");
    // The continuation line is joined to the value before it, and its line break and leading
    // blanks shrink to one space.
    EXPECT_EQ(r.headers.value("x-folded"), "one two");
    EXPECT_FALSE(r.headers.contains("X-Interim"));
    EXPECT_FALSE(r.headers.contains("X-Missing"));
}

TEST(HttpClient, IdleLimitEndsAStalledAnswerButNotASlowSteadyOne) {
    LoopbackServer s;
    std::atomic<bool> stopping{false};
    s.server().Get("/stall", [&](const httplib::Request&, httplib::Response& res) {
        // Stays silent for up to 80 x 100 ms = 8 seconds, well past the 2-second idle limit, but
        // looks at the flag every 100 ms so the handler can end soon after the client has given
        // up.
        for (int i = 0; i < 80 && !stopping; ++i) {
            std::this_thread::sleep_for(100ms);
        }
        res.set_content("late", "text/plain");
    });
    s.server().Get("/trickle", [&](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("text/plain", [&](size_t offset, httplib::DataSink& sink) {
            // The offset counts the bytes written so far, so the stream ends after 16 one-byte
            // chunks, each sent after a 250 ms pause.
            if (offset >= 16) {
                sink.done();
                return true;
            }
            std::this_thread::sleep_for(250ms);
            return sink.write("x", 1);
        });
    });
    s.start();
    HttpClient client;

    HttpRequest stalled = get(s.baseUrl() + "/stall");
    stalled.idleTimeout = 2s;
    try {
        client.perform(stalled);
        ADD_FAILURE() << "a stalled answer must time out";
    } catch (const HttpTransportError& e) {
        // The error has to say which kind it is: a timeout, and not a TLS problem.
        EXPECT_TRUE(e.timedOut()) << e.what();
        EXPECT_FALSE(e.tlsFailure());
    }
    stopping = true;

    // Four seconds in all, a byte every quarter second: the limit is on idleness, not length.
    HttpRequest trickle = get(s.baseUrl() + "/trickle");
    trickle.idleTimeout = 2s;
    EXPECT_EQ(client.perform(trickle).body, std::string(16, 'x'));
}

TEST(HttpClient, RefusedConnectionIsATransportFailure) {
    // A port bound but never listened on refuses connections, and no other test can take it.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The port in the address is still zero, so the kernel picks a free one, and getsockname then
    // reads back which one it was. The socket stays open until after the request, which keeps the
    // port taken.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), len), 0);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    const int port = ntohs(a.sin_port);
    HttpClient client;
    try {
        client.perform(get("http://127.0.0.1:" + std::to_string(port) + "/"));
        ADD_FAILURE();
    } catch (const HttpTransportError& e) {
        EXPECT_FALSE(e.timedOut());
        // The error carries libcurl's own result code, and zero would mean success.
        EXPECT_NE(e.curlCode(), 0);
    }
    ::close(fd);
}

TEST(HttpClient, CancellationStopsARequestMidBodyAndBeforeItStarts) {
    LoopbackServer s;
    std::atomic<bool> stopping{false};
    s.server().Get("/endless", [&](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("application/octet-stream",
                                         [&](size_t, httplib::DataSink& sink) {
                                             // Returning false breaks off the endless answer, so
                                             // the handler does not go on writing once the test is
                                             // over.
                                             if (stopping) {
                                                 return false;
                                             }
                                             std::this_thread::sleep_for(20ms);
                                             return sink.write("0123456789", 10);
                                         });
    });
    s.start();
    HttpClient client;

    std::stop_source source;
    std::size_t received = 0;
    HttpRequest r = get(s.baseUrl() + "/endless");
    // Asks for the stop from inside the body callback, so the request is certain to be in the
    // middle of its answer. At ten bytes a write, the threshold of 30 is reached after three
    // writes.
    r.onBodyBytes = [&](std::string_view bytes) {
        received += bytes.size();
        if (received >= 30) {
            source.request_stop();
        }
    };
    const auto started = std::chrono::steady_clock::now();
    EXPECT_THROW(client.perform(r, source.get_token()), Cancelled);
    EXPECT_GE(received, 30u);
    // The route would go on without end, so the time limit shows that the cancel itself ended the
    // request; it is wide enough for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);

    std::stop_source already;
    // The token is already stopped when perform is called, and the call must throw Cancelled
    // instead of opening the endless answer.
    already.request_stop();
    EXPECT_THROW(client.perform(get(s.baseUrl() + "/endless"), already.get_token()), Cancelled);
    stopping = true;
}

TEST(HttpClient, AnAnswerPastTheLimitFailsAndAnEndlessOneIsCutThere) {
    LoopbackServer s;
    std::atomic<bool> stopping{false};
    const std::string block(64 * 1024, 'x');
    s.server().Get("/endless", [&](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("application/json", [&](size_t, httplib::DataSink& sink) {
            // Sends 64 KiB blocks for as long as the client takes them, and ends when the test
            // sets the flag or a write fails.
            return !stopping && sink.write(block.data(), block.size());
        });
    });
    s.server().Get("/sized", [&](const httplib::Request& req, httplib::Response& res) {
        res.set_content(std::string(std::stoul(req.get_param_value("n")), 'y'), "text/plain");
    });
    s.start();
    HttpClient client;

    struct Case {
        const char* what;
        std::string path;
        std::optional<std::size_t> limit;  // none: the default
        std::optional<std::string> failure;
    };
    // The limit itself is still allowed: with 1024, a body of 1024 bytes passes and one of 1025
    // fails. The message names the limit in MiB for the default of 64 MiB and in plain bytes for
    // the smaller values, so 100 * 1024 reads as 102400 bytes.
    const std::vector<Case> cases = {
        {"endless, the default limit", "/endless", std::nullopt,
         "the device's answer is larger than 64 MiB"},
        {"endless, a smaller limit", "/endless", 100 * 1024,
         "the device's answer is larger than 102400 bytes"},
        {"one byte past the limit", "/sized?n=1025", 1024,
         "the device's answer is larger than 1024 bytes"},
        {"exactly the limit", "/sized?n=1024", 1024, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        HttpRequest r = get(s.baseUrl() + c.path);
        if (c.limit) {
            r.maxBodyBytes = *c.limit;
        }
        try {
            const auto answer = client.perform(r);
            EXPECT_FALSE(c.failure) << "answered " << answer.body.size() << " bytes";
            // Only the case at exactly the limit is expected to answer, so the body can be
            // compared with its 1024 bytes directly.
            EXPECT_EQ(answer.body, std::string(1024, 'y'));
        } catch (const HttpTransportError& e) {
            // Without an expected failure there is no text to compare, so this must stop the test
            // before the optional is read below.
            ASSERT_TRUE(c.failure) << e.what();
            EXPECT_TRUE(e.tooLarge());
            EXPECT_EQ(e.what(), *c.failure);
        }
    }

    // A body handed to a sink is not held, so no limit applies to it.
    std::size_t streamed = 0;
    HttpRequest r = get(s.baseUrl() + "/endless");
    // The limit is set far below what the sink will take: more than 1 MiB passes before the sink
    // asks for a stop. Ending in Cancelled, and not in the error for an answer that is too large,
    // shows the limit was left out of account.
    r.maxBodyBytes = 1024;
    std::stop_source source;
    r.onBodyBytes = [&](std::string_view bytes) {
        streamed += bytes.size();
        if (streamed > 1024 * 1024) {
            source.request_stop();
        }
    };
    EXPECT_THROW(client.perform(r, source.get_token()), Cancelled);
    stopping = true;
}

TEST(HttpClient, CookiesAreKeptPerClientAndNeverShared) {
    LoopbackServer s;
    s.server().Get("/set", [](const httplib::Request&, httplib::Response& res) {
        res.set_header("Set-Cookie", "TOKEN=abc123; Path=/; HttpOnly");
    });
    s.server().Get("/check", [](const httplib::Request& req, httplib::Response& res) {
        // Sends the request's Cookie header back as the body, so a client's cookies can be read
        // from its answer; without the header the body is empty.
        res.set_content(req.get_header_value("Cookie"), "text/plain");
    });
    s.start();
    HttpClient first;
    HttpClient second;
    first.perform(get(s.baseUrl() + "/set"));
    EXPECT_EQ(first.perform(get(s.baseUrl() + "/check")).body, "TOKEN=abc123");
    EXPECT_EQ(second.perform(get(s.baseUrl() + "/check")).body, "");

    // Requests on other threads of the same client see the same cookies.
    std::string fromThread;
    // The thread is joined at once, so fromThread is complete before it is compared.
    std::thread([&] { fromThread = first.perform(get(s.baseUrl() + "/check")).body; }).join();
    EXPECT_EQ(fromThread, "TOKEN=abc123");
}

// A "/meet" route whose answers each wait until two requests are at the server.
struct Meeting {
    std::mutex m;
    std::condition_variable cv;
    int arrived = 0;

    void route(LoopbackServer& s) {
        s.server().Get("/meet", [this](const httplib::Request&, httplib::Response& res) {
            std::unique_lock lock(m);
            ++arrived;
            cv.notify_all();
            // Waits at most ten seconds so that a client which sends one request after the other
            // fails instead of hanging. In that case the first request would give up and answer
            // "alone", and the second would then raise the count to 2 and answer "met".
            const bool met = cv.wait_for(lock, 10s, [&] { return arrived >= 2; });
            res.set_content(met ? "met" : "alone", "text/plain");
        });
    }
    // Two requests of the client at once; both must say "met".
    void meet(const HttpClient& client, const std::string& baseUrl) {
        {
            std::lock_guard lock(m);
            // The count has to start at zero for each meeting; left at 2 from the last one, it
            // would let a single request answer "met" without waiting.
            arrived = 0;
        }
        // Each thread writes its own string, and both are read only after the joins, so they need
        // no lock.
        std::string a, b;
        std::thread t1([&] { a = client.perform(get(baseUrl + "/meet")).body; });
        std::thread t2([&] { b = client.perform(get(baseUrl + "/meet")).body; });
        t1.join();
        t2.join();
        EXPECT_EQ(a, "met");
        EXPECT_EQ(b, "met");
    }
};

TEST(HttpClient, TwoRequestsOfOneClientAreInFlightTogether) {
    LoopbackServer s;
    Meeting meeting;
    meeting.route(s);
    s.start();
    HttpClient client;
    meeting.meet(client, s.baseUrl());
}

TEST(HttpClient, StreamsABodyUpFromAReaderWithProgress) {
    LoopbackServer s;
    std::string received;
    s.server().Patch("/up", [&](const httplib::Request& req, httplib::Response& res) {
        received = req.body;
        res.status = 204;
        res.set_header("Upload-Offset", std::to_string(req.body.size()));
    });
    s.start();
    // Three MiB and 17 bytes is no multiple of the 64 KiB that the reader hands out at most, so
    // the last read is a short one.
    const std::string payload = pattern(3 * 1024 * 1024 + 17);
    HttpClient client;
    HttpRequest r = get(s.baseUrl() + "/up");
    r.method = "PATCH";
    r.headers = {{"Content-Type", "application/offset+octet-stream"}};
    std::size_t position = 0;
    std::size_t largestRead = 0;
    // The length is announced in advance, because a reader alone does not tell the client how much
    // will come.
    r.bodyLength = static_cast<std::int64_t>(payload.size());
    r.bodyReader = [&](char* buffer, std::size_t max) {
        // Gives the least of three amounts: the room in the buffer, the bytes left and 64 KiB. A
        // reader may return less than the buffer holds, and once everything has been read it
        // returns 0.
        const std::size_t n = std::min({max, payload.size() - position, std::size_t{65536}});
        std::memcpy(buffer, payload.data() + position, n);
        position += n;
        largestRead = std::max(largestRead, n);
        return n;
    };
    std::vector<std::pair<std::int64_t, std::int64_t>> reports;
    r.onUploadProgress = [&](std::int64_t sent, std::int64_t total) {
        reports.emplace_back(sent, total);
    };
    HttpResponse resp = client.perform(r);
    EXPECT_EQ(resp.status, 204);
    EXPECT_EQ(resp.headers.value("Upload-Offset"), std::to_string(payload.size()));
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary data.
    EXPECT_TRUE(received == payload);
    ASSERT_FALSE(reports.empty());
    // The last report must show the whole body as sent, and the loop below checks that the count
    // never goes back; equal neighbours are allowed, since progress may be reported without new
    // bytes.
    EXPECT_EQ(reports.back(),
              (std::pair<std::int64_t, std::int64_t>(payload.size(), payload.size())));
    for (std::size_t i = 1; i < reports.size(); ++i) {
        EXPECT_LE(reports[i - 1].first, reports[i].first);
    }
}

TEST(HttpClient, AReaderThatThrowsFailsTheRequestWithItsOwnError) {
    LoopbackServer s;
    s.server().Put("/up",
                   [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
    s.start();
    HttpClient client;
    HttpRequest r = get(s.baseUrl() + "/up");
    r.method = "PUT";
    r.bodyLength = 1000;
    // The exception is thrown while libcurl is asking for body bytes. It has to be held back there
    // and thrown again by perform, since a C library cannot pass it on.
    r.bodyReader = [](char*, std::size_t) -> std::size_t {
        throw std::runtime_error("disk read failed");
    };
    try {
        client.perform(r);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        // The text is compared too, so that a general transport error about the broken upload
        // cannot pass for the reader's own.
        EXPECT_STREQ(e.what(), "disk read failed");
    }
}

TEST(HttpClient, StreamsABodyDownToASinkAfterTheHead) {
    LoopbackServer s;
    const std::string payload = pattern(5 * 1024 * 1024 + 3);
    s.server().Get("/down", [&](const httplib::Request&, httplib::Response& res) {
        res.status = 206;
        res.set_header("Content-Range", "bytes 0-99/100");
        res.set_content(payload, "application/octet-stream");
    });
    s.start();
    HttpClient client;
    HttpRequest r = get(s.baseUrl() + "/down");
    std::string sunk;
    long headStatus = 0;
    std::size_t bytesBeforeHead = 0;
    // Notes how much of the body has been taken when the head arrives. Zero proves the order, on
    // which a caller relies if it checks the status or range before writing any data.
    r.onResponseHead = [&](const HttpResponse& head) {
        headStatus = head.status;
        bytesBeforeHead = sunk.size();
        EXPECT_EQ(head.headers.value("content-range"), "bytes 0-99/100");
    };
    r.onBodyBytes = [&](std::string_view bytes) { sunk.append(bytes); };
    HttpResponse resp = client.perform(r);
    EXPECT_EQ(resp.status, 206);
    EXPECT_EQ(headStatus, 206);
    EXPECT_EQ(bytesBeforeHead, 0u);
    // The bytes went to the sink, so the response must not hold a second copy of the 5 MiB.
    EXPECT_TRUE(resp.body.empty());
    EXPECT_TRUE(sunk == payload);

    // A head check that refuses the answer stops the transfer before any body byte is taken.
    sunk.clear();
    // Replaces only the head callback; the sink from the first pass still appends to sunk, which
    // is why sunk was emptied and must stay empty. The exception must come out of perform with its
    // own type.
    r.onResponseHead = [](const HttpResponse&) { throw std::invalid_argument("refused head"); };
    EXPECT_THROW(client.perform(r), std::invalid_argument);
    EXPECT_TRUE(sunk.empty());
}

// Makes a request whose body of the given length comes from a reader. The count of bytes left sits
// behind a shared pointer, so copies of the request draw on the same count; once the body has been
// read to its end, the reader returns 0. Such a request therefore serves for one full upload, and
// another one needs a new call.
HttpRequest streamed(const std::string& url, const std::string& method, std::int64_t length) {
    HttpRequest r = get(url);
    r.method = method;
    r.bodyLength = length;
    auto left = std::make_shared<std::int64_t>(length);
    r.bodyReader = [left](char* buffer, std::size_t max) {
        const auto n = static_cast<std::size_t>(std::min<std::int64_t>(*left, max));
        std::memset(buffer, 'x', n);
        *left -= static_cast<std::int64_t>(n);
        return n;
    };
    return r;
}

TEST(HttpClient, ASeriesOfRequestsKeepsOneConnection) {
    // The server answers with method, target and number of body bytes, such as "POST /post 5" for
    // the body "small", so each answer shows that its request arrived whole.
    KeptConnectionServer s([](int, const auto&) { return KeptConnectionServer::Act::answer; });
    HttpClient client;
    HttpRequest post = get(s.baseUrl() + "/post");
    post.method = "POST";
    post.body = "small";
    const std::vector<std::pair<HttpRequest, std::string>> series{
        {get(s.baseUrl() + "/a"), "GET /a 0"},
        {post, "POST /post 5"},
        {streamed(s.baseUrl() + "/up", "PATCH", 5'000'000), "PATCH /up 5000000"},
        {get(s.baseUrl() + "/b"), "GET /b 0"},
    };
    for (const auto& [request, answer] : series) {
        EXPECT_EQ(client.perform(request).body, answer);
    }
    // One connection for all four requests means that neither a change of method nor a streamed
    // body of 5,000,000 bytes makes the client open another.
    EXPECT_EQ(s.connectionsAccepted(), 1);
}

// The device closes a kept connection: while it is idle (found closed before the next request
// goes out), or just as the next request arrives (found closed only once sent). A request goes
// out again on a new connection unless bytes of a streamed body were already read and sent.
TEST(HttpClient, AConnectionTheDeviceClosedIsReplacedWhereResendingIsSafe) {
    using Act = KeptConnectionServer::Act;
    HttpRequest post;
    post.method = "POST";
    post.body = "small";
    const struct Case {
        const char* name;
        Act firstAct;   // what the device does with the first request
        Act secondAct;  // ... and with the second when it arrives on the kept connection
        std::string method;
        bool streamedBody;
        bool succeeds;
        std::size_t secondRequestsSeen;  // copies of the second request that reached the device
    } cases[] = {
        {"closed while idle, GET", Act::answerThenClose, Act::answer, "GET", false, true, 1},
        {"closed while idle, streamed PATCH", Act::answerThenClose, Act::answer, "PATCH", true,
         true, 1},
        {"closed on arrival, GET", Act::answer, Act::closeWithoutAnswer, "GET", false, true, 2},
        {"closed on arrival, POST from memory", Act::answer, Act::closeWithoutAnswer, "POST", false,
         true, 2},
        {"closed on arrival, streamed PATCH", Act::answer, Act::closeWithoutAnswer, "PATCH", true,
         false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KeptConnectionServer s([&](int index, const auto&) {
            // Requests are counted from 0 across connections: the first two get the acts of the
            // case, and later ones are answered. A request sent again after a close on arrival is
            // therefore number 2 and succeeds.
            return index == 0 ? c.firstAct : index == 1 ? c.secondAct : Act::answer;
        });
        HttpClient client;
        EXPECT_EQ(client.perform(get(s.baseUrl() + "/first")).body, "GET /first 0");
        if (c.firstAct == Act::answerThenClose) {
            // The close must have happened before the next request starts; otherwise the case
            // could turn into the one where the connection closes on arrival.
            s.waitUntilClosed(1);
        }
        HttpRequest second = c.streamedBody ? streamed(s.baseUrl() + "/second", c.method, 3'000'000)
                                            : get(s.baseUrl() + "/second");
        second.method = c.method;
        if (c.method == "POST") {
            second.body = "small";
        }
        // The body size the server should report: the streamed length, the 5 characters of
        // "small", or 0 for a GET.
        const std::string bytes = c.streamedBody ? "3000000" : c.method == "POST" ? "5" : "0";
        if (c.succeeds) {
            EXPECT_EQ(client.perform(second).body, c.method + " /second " + bytes);
        } else {
            EXPECT_THROW(client.perform(second), HttpTransportError);
        }
        // Counts the copies of the second request that reached the server. For a GET closed on
        // arrival that is 2, the dropped one and the one sent again; for a streamed PATCH it stays
        // at 1, because its reader cannot start over.
        std::size_t seen = 0;
        for (const auto& r : s.requests()) {
            seen += r.target == "/second" ? 1 : 0;
        }
        EXPECT_EQ(seen, c.secondRequestsSeen);
        // The client goes on as before.
        EXPECT_EQ(client.perform(get(s.baseUrl() + "/after")).body, "GET /after 0");
    }
}

TEST(HttpClient, EndpointKeyIsLowerCaseHostAndPort) {
    struct Case {
        std::string url, endpoint;
    };
    // A URL without a port gets the default of its scheme, 443 or 80. An IPv6 address keeps its
    // brackets, so its colons cannot be confused with the one before the port, and text that is no
    // URL gives an empty key.
    for (const auto& c : std::vector<Case>{
             {"https://NAS.Example:8443/proxy", "nas.example:8443"},
             {"https://10.0.0.2/", "10.0.0.2:443"},
             {"http://10.0.0.2", "10.0.0.2:80"},
             {"https://[::1]:9443/x", "[::1]:9443"},
             {"not a url", ""},
         }) {
        EXPECT_EQ(HttpClient::endpointOf(c.url), c.endpoint) << c.url;
    }
}

// Gives each HTTPS test two self-signed certificates with different keys, one to serve and one to
// stand for another device. The directory is declared first because members are initialised in
// that order and both certificates are written into it.
class HttpsPin : public ::testing::Test {
protected:
    tarnwick::test::TempDir dir{"pin"};
    tarnwick::test::TestCertificate first = tarnwick::test::makeTestCertificate(dir.path(), "a");
    tarnwick::test::TestCertificate second = tarnwick::test::makeTestCertificate(dir.path(), "b");

    // Starts the server as well, so a test that needs further routes or settings has to add them
    // before this call.
    static void serveHello(LoopbackServer& s) {
        s.server().Get("/hello", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("hello", "text/plain");
        });
        s.start();
    }
};

TEST_F(HttpsPin, NormalVerificationRefusesASelfSignedDeviceAndTrustsAGivenAnchor) {
    LoopbackServer s(first.certFile, first.keyFile);
    serveHello(s);
    HttpClient strict;
    try {
        strict.perform(get(s.baseUrl() + "/hello"));
        ADD_FAILURE() << "a self-signed certificate must be refused";
    } catch (const HttpTransportError& e) {
        // The refusal must count as a TLS failure but not as a changed certificate, since without
        // a pin store there is no earlier key to compare with.
        EXPECT_TRUE(e.tlsFailure()) << e.what();
        EXPECT_FALSE(e.certificateChanged());
    }
    // No pin store, but the device's own certificate as the anchor: normal verification then
    // succeeds.
    HttpClient anchored(HttpClientOptions{nullptr, first.certFile.string()});
    EXPECT_EQ(anchored.perform(get(s.baseUrl() + "/hello")).body, "hello");
}

TEST_F(HttpsPin, FirstUsePinsTheKeyAndTheSameKeyPassesAgain) {
    LoopbackServer s(first.certFile, first.keyFile);
    serveHello(s);
    auto pins = std::make_shared<MemoryPins>();
    HttpClient client(HttpClientOptions{pins, ""});
    EXPECT_EQ(client.perform(get(s.baseUrl() + "/hello")).body, "hello");
    const std::string endpoint = "127.0.0.1:" + std::to_string(s.port());
    // The entry is checked first because reading a missing key with [] would give an empty value,
    // and the test would go on with that.
    ASSERT_EQ(pins->all().count(endpoint), 1u);
    EXPECT_EQ(pins->all()[endpoint], tarnwick::platform::spkiPinOfPemFile(first.certFile));

    // A new client (a later run) with the stored pin connects on the pin alone.
    HttpClient later(HttpClientOptions{pins, ""});
    EXPECT_EQ(later.perform(get(s.baseUrl() + "/hello")).body, "hello");
    // The second client must use the stored entry and not add another for the same endpoint.
    EXPECT_EQ(pins->all().size(), 1u);
}

TEST_F(HttpsPin, AnotherKeyFailsWithBothFingerprints) {
    LoopbackServer s(second.certFile, second.keyFile);
    serveHello(s);
    auto pins = std::make_shared<MemoryPins>();
    const std::string endpoint = "127.0.0.1:" + std::to_string(s.port());
    const std::string pinned = tarnwick::platform::spkiPinOfPemFile(first.certFile);
    const std::string presented = tarnwick::platform::spkiPinOfPemFile(second.certFile);
    // With equal keys the server would match the pin and the rest of the test would prove nothing.
    ASSERT_NE(pinned, presented);
    // Pins the first certificate's key for an endpoint where the server presents the second, as if
    // the device had changed its key since the first use.
    pins->set(endpoint, pinned);
    HttpClient client(HttpClientOptions{pins, ""});
    HttpRequest r = get(s.baseUrl() + "/hello");
    r.method = "POST";
    r.body = R"({"password":"secret"})";
    try {
        client.perform(r);
        ADD_FAILURE() << "a changed certificate must be refused";
    } catch (const HttpTransportError& e) {
        EXPECT_TRUE(e.certificateChanged());
        EXPECT_TRUE(e.tlsFailure());
        const std::string message = e.what();
        EXPECT_NE(message.find("certificate changed"), std::string::npos) << message;
        // Both fingerprints must be in the message, so that a user can compare the stored key with
        // the one now presented.
        EXPECT_NE(message.find(pinned), std::string::npos) << message;
        EXPECT_NE(message.find(presented), std::string::npos) << message;
    }
    // A refused key must not replace the stored pin, or the next attempt would accept it without a
    // word.
    EXPECT_EQ(pins->all()[endpoint], pinned);
}

TEST_F(HttpsPin, AStoredValueThatIsNoPinIsRefused) {
    LoopbackServer s(first.certFile, first.keyFile);
    serveHello(s);
    auto pins = std::make_shared<MemoryPins>();
    // curl would read this as a file of keys; it must never get that far.
    pins->set("127.0.0.1:" + std::to_string(s.port()), first.certFile.string());
    HttpClient client(HttpClientOptions{pins, ""});
    try {
        client.perform(get(s.baseUrl() + "/hello"));
        ADD_FAILURE();
    } catch (const HttpTransportError& e) {
        // The stored path leads to the very certificate the server presents, yet the request must
        // fail: a value of the wrong form may neither match nor be treated as no pin at all, which
        // would lead to pinning anew.
        EXPECT_TRUE(e.tlsFailure());
    }
}

TEST_F(HttpsPin, PlainHttpIsUntouchedByThePinStore) {
    LoopbackServer s;
    serveHello(s);
    auto pins = std::make_shared<MemoryPins>();
    HttpClient client(HttpClientOptions{pins, ""});
    EXPECT_EQ(client.perform(get(s.baseUrl() + "/hello")).body, "hello");
    // A plain HTTP answer has no key, so nothing may be recorded for its endpoint even though a
    // store is set.
    EXPECT_TRUE(pins->all().empty());
}

TEST_F(HttpsPin, AKeptOrResumedConnectionIsCheckedAgainstThePinInForce) {
    // The device answers every request with "Connection: close" in the second pass, so that its
    // requests go out on new connections that resume the TLS session of the first.
    for (const bool closeEach : {false, true}) {
        SCOPED_TRACE(closeEach ? "resumed sessions" : "kept connection");
        LoopbackServer s(first.certFile, first.keyFile);
        if (closeEach) {
            // With at most one request per connection, the server closes after each answer and the
            // client has to connect anew.
            s.server().set_keep_alive_max_count(1);
        }
        serveHello(s);
        auto pins = std::make_shared<MemoryPins>();
        HttpClient client(HttpClientOptions{pins, ""});
        EXPECT_EQ(client.perform(get(s.baseUrl() + "/hello")).body, "hello");
        // The first request stores the pin; this one runs with the pin in place, over the kept
        // connection or a new one, depending on the pass.
        EXPECT_EQ(client.perform(get(s.baseUrl() + "/hello")).body, "hello");

        // The pin now in force is another key's: the next request must not go out.
        const std::string endpoint = "127.0.0.1:" + std::to_string(s.port());
        const std::string other = tarnwick::platform::spkiPinOfPemFile(second.certFile);
        // Changes the store behind the client's back. The client has to read the pin again for
        // each request, since a connection or session that passed under the old pin would
        // otherwise carry the next request through.
        pins->set(endpoint, other);
        try {
            client.perform(get(s.baseUrl() + "/hello"));
            ADD_FAILURE() << "a key other than the pinned one must be refused";
        } catch (const HttpTransportError& e) {
            EXPECT_TRUE(e.certificateChanged()) << e.what();
            const std::string message = e.what();
            // The message must name the pin now in the store, not the one under which the
            // connection was opened.
            EXPECT_NE(message.find(other), std::string::npos) << message;
        }
    }
}

TEST_F(HttpsPin, TwoPinnedRequestsOfOneClientAreInFlightTogetherAndGoOnAfterwards) {
    LoopbackServer s(first.certFile, first.keyFile);
    Meeting meeting;
    meeting.route(s);
    serveHello(s);
    auto pins = std::make_shared<MemoryPins>();
    HttpClient client(HttpClientOptions{pins, ""});
    // Stores the pin before the parallel part, so both requests of each meeting are checked
    // against an existing pin instead of racing to set the first one.
    EXPECT_EQ(client.perform(get(s.baseUrl() + "/hello")).body, "hello");
    // Repeated rounds show that the client still works after two requests at once, when
    // connections from the earlier rounds may be used again.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        meeting.meet(client, s.baseUrl());
    }
    EXPECT_EQ(pins->all().size(), 1u);
}

}  // namespace
