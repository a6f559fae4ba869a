// The SFTP session's own logic against an in-memory server: the connect sequence and its host-key
// rule, the listing rules, and the download under short reads, time-outs and stops.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "app/sftp/engine/SFTPSession.h"
#include "app/sftp/engine/SFTPSourceError.h"
#include "platform/Cancelled.h"
#include "tests/sftp/FakeSFTPLink.h"
#include "tests/support/TestBytes.h"
#include "tests/support/TestEnv.h"

namespace tarnwick::test {
namespace {

using app::SFTPClientError;
using app::SFTPCredentials;
using app::SFTPSession;

class SFTPSessionTest : public ::testing::Test {
protected:
    SFTPSession::Options options(unsigned inFlight = 8, std::uint32_t readSize = 4096) {
        SFTPSession::Options o;
        o.knownHostsFile = dir.path() / "known_hosts";
        o.readsInFlight = inFlight;
        o.readSize = readSize;
        o.makeLink = [this] {
            ++linksMade;
            auto l = std::make_unique<FakeSFTPLink>(state);
            link = l.get();
            return l;
        };
        return o;
    }
    std::unique_ptr<SFTPSession> connect(unsigned inFlight = 8, std::uint32_t readSize = 4096) {
        return SFTPSession::connect(creds, options(inFlight, readSize));
    }

    TempDir dir{"sftp"};
    FakeSFTPState state;
    FakeSFTPLink* link = nullptr;
    int linksMade = 0;
    SFTPCredentials creds{"127.0.0.1", 22, "ann", "secret", ""};
};

TEST_F(SFTPSessionTest, UnknownHostKeyIsRememberedBeforeThePassword) {
    state.hostKey = app::HostKeyState::unknown;
    auto s = connect();
    EXPECT_EQ(state.remembered, 1);
    EXPECT_EQ(state.passwordsSent, 1);
}

// A new key goes to the caller's decision with its fingerprint; a refusal ends the connect before
// the password, and an acceptance remembers the key.
TEST_F(SFTPSessionTest, NewHostKeyFollowsTheCallersDecision) {
    state.hostKey = app::HostKeyState::unknown;
    for (const bool accept : {false, true}) {
        SCOPED_TRACE(accept ? "accepted" : "refused");
        state.remembered = 0;
        state.passwordsSent = 0;
        std::string seen;
        SFTPSession::Options o = options();
        o.acceptNewHostKey = [&](const std::string& fingerprint) {
            seen = fingerprint;
            return accept;
        };
        try {
            auto s = SFTPSession::connect(creds, o);
            EXPECT_TRUE(accept) << "a refused key was used";
        } catch (const SFTPClientError& e) {
            EXPECT_FALSE(accept) << e.what();
            EXPECT_EQ(e.kind(), SFTPClientError::Kind::hostKey);
            EXPECT_NE(std::string(e.what()).find("SHA256:fakefingerprint"), std::string::npos);
        }
        EXPECT_EQ(seen, "SHA256:fakefingerprint");
        EXPECT_EQ(state.remembered, accept ? 1 : 0);
        EXPECT_EQ(state.passwordsSent, accept ? 1 : 0);
    }
}

TEST_F(SFTPSessionTest, ChangedHostKeyIsRefusedWithoutSendingThePassword) {
    state.hostKey = app::HostKeyState::changed;
    try {
        connect();
        FAIL() << "a changed host key was accepted";
    } catch (const SFTPClientError& e) {
        EXPECT_EQ(e.kind(), SFTPClientError::Kind::hostKey);
        const std::string text = e.what();
        EXPECT_NE(text.find("127.0.0.1"), std::string::npos) << text;
        EXPECT_NE(text.find("SHA256:fakefingerprint"), std::string::npos) << text;
    }
    EXPECT_EQ(state.passwordsSent, 0);
    EXPECT_EQ(state.remembered, 0);
    EXPECT_EQ(state.disconnects, 1);
}

TEST_F(SFTPSessionTest, EveryFailedConnectClosesTheConnectionOnce) {
    struct Case {
        const char* name;
        std::function<void(FakeSFTPState&)> arrange;
        SFTPClientError::Kind kind;
    };
    const Case cases[] = {
        {"refused password", [](FakeSFTPState& s) { s.acceptPassword = false; },
         SFTPClientError::Kind::authentication},
        {"no SFTP subsystem", [](FakeSFTPState& s) { s.sftpFails = true; },
         SFTPClientError::Kind::sftp},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        state.acceptPassword = true;
        state.sftpFails = false;
        c.arrange(state);
        const int before = state.disconnects;
        try {
            connect();
            FAIL() << "connected";
        } catch (const SFTPClientError& e) {
            EXPECT_EQ(e.kind(), c.kind);
        }
        EXPECT_EQ(state.disconnects, before + 1);
    }
}

TEST_F(SFTPSessionTest, PortsOutsideTheRangeFailBeforeAnyConnection) {
    // 2^32 + 22 would become 22 if narrowed to 32 bits on the way.
    for (std::int64_t port : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{-22},
                              std::int64_t{65536}, std::int64_t{70000}, std::int64_t{2147483647},
                              std::int64_t{4294967318}, std::int64_t{-4294967274}}) {
        SCOPED_TRACE(port);
        creds.port = port;
        try {
            connect();
            FAIL() << "connected";
        } catch (const SFTPClientError& e) {
            EXPECT_NE(std::string(e.what()).find("invalid port " + std::to_string(port)),
                      std::string::npos)
                << e.what();
        }
    }
    EXPECT_EQ(linksMade, 0);
}

TEST_F(SFTPSessionTest, CloseHappensOnceAlsoWhenCalledAgainAndOnDestruction) {
    auto s = connect();
    s->close();
    s->close();
    s.reset();
    EXPECT_EQ(state.sftpClosed, 1);
    EXPECT_EQ(state.disconnects, 1);
}

TEST_F(SFTPSessionTest, RealPathOfEmptyAsksForTheHomeFolder) {
    auto s = connect();
    EXPECT_EQ(s->realPath(""), "/home/u");
    EXPECT_EQ(s->realPath("/srv"), "/srv");
}

TEST_F(SFTPSessionTest, ListingKeepsServerOrderAndDropsLinksAndDotEntries) {
    const std::uint64_t huge = std::uint64_t{1} << 63;
    state.folders["/d"] = {
        {".", 040755u, 4096, 1},
        {"..", 040755u, 4096, 1},
        {"zeta", 0100644u, 10, 1700000000},
        {"link-to-dir", 0120777u, 7, 1},
        {"Alpha", 040755u, 4096, 1700000001},
        {"no-attributes", std::nullopt, std::nullopt, std::nullopt},
        {".profile", 0100600u, huge, std::nullopt},
    };
    auto s = connect();
    const auto entries = s->list("/d");
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[0].name, "zeta");
    EXPECT_FALSE(entries[0].isDir);
    EXPECT_EQ(entries[0].size, 10);
    ASSERT_TRUE(entries[0].modified);
    EXPECT_EQ(std::chrono::system_clock::to_time_t(*entries[0].modified), 1700000000);
    EXPECT_EQ(entries[1].name, "Alpha");
    EXPECT_TRUE(entries[1].isDir);
    EXPECT_EQ(entries[2].name, "no-attributes");
    EXPECT_FALSE(entries[2].isDir);
    EXPECT_EQ(entries[2].size, 0);
    EXPECT_FALSE(entries[2].modified);
    EXPECT_EQ(entries[3].name, ".profile");
    EXPECT_EQ(entries[3].size, std::numeric_limits<std::int64_t>::max());
}

TEST_F(SFTPSessionTest, DownloadIsCompleteAndInOrderWhateverTheServerCapsReadsAt) {
    const auto data = patternBytes(3 * SFTPSession::chunkSize + 12345);
    state.files["/f"] = data;
    for (std::size_t cap : {std::size_t{0}, std::size_t{1000}, std::size_t{4095}, std::size_t{1}}) {
        SCOPED_TRACE(cap);
        state.readCap = cap;
        auto s = connect(8, 4096);
        std::vector<std::size_t> chunks;
        std::vector<std::uint64_t> totals;
        const auto local = dir.path() / ("copy-" + std::to_string(cap));
        const auto n = s->download(
            "/f", local, [&](std::span<const std::byte> b) { chunks.push_back(b.size()); },
            [&](std::uint64_t t) { totals.push_back(t); });
        EXPECT_EQ(n, data.size());
        EXPECT_TRUE(readBytes(local) == data);
        EXPECT_EQ(chunks, (std::vector<std::size_t>{SFTPSession::chunkSize, SFTPSession::chunkSize,
                                                    SFTPSession::chunkSize, 12345}));
        EXPECT_EQ(totals.back(), data.size());
        EXPECT_EQ(link->queuedAnswers(), 0u);
    }
}

// libssh leaves every answer after the first end of file in its queue and walks that queue on
// every later request, so a session that reads many files must leave it empty after each one.
TEST_F(SFTPSessionTest, EachFileLeavesTheQueueEmptyAndIsReadNoFurtherThanItsStatedSize) {
    constexpr std::uint32_t readSize = 4096;
    struct Case {
        const char* name;
        std::size_t size;
        std::optional<std::optional<std::uint64_t>> stated;  // none: the file's own size
        // Requests at or past the end of the bytes; none: not checked (the end was not known).
        std::optional<int> atEnd;
    };
    const Case cases[] = {
        {"empty", 0, std::nullopt, 1},
        {"small", 100, std::nullopt, 1},
        {"one read", readSize, std::nullopt, 1},
        {"many windows", 40 * readSize + 3, std::nullopt, 1},
        {"grew since", 10 * readSize, std::optional<std::uint64_t>(3 * readSize + 5), std::nullopt},
        {"shrank since", 2 * readSize + 7, std::optional<std::uint64_t>(20 * readSize),
         std::nullopt},
        {"no stated size", 3 * readSize, std::optional<std::uint64_t>(), std::nullopt},
    };
    auto s = connect(8, readSize);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = std::string("/") + c.name;
        const auto data = patternBytes(c.size);
        state.files[path] = data;
        if (c.stated) {
            state.statedSize[path] = *c.stated;
        }
        const int atEndBefore = state.requestsAtEnd;
        const auto local = dir.path() / c.name;
        EXPECT_EQ(s->download(path, local), c.size);
        EXPECT_TRUE(readBytes(local) == data);
        EXPECT_EQ(link->queuedAnswers(), 0u);
        if (c.atEnd) {
            EXPECT_EQ(state.requestsAtEnd - atEndBefore, *c.atEnd);
        }
        const std::uint64_t from = c.size / 3;
        const auto part = s->readAt(path, from, c.size);
        EXPECT_EQ(part.size(), c.size - from);
        EXPECT_EQ(link->queuedAnswers(), 0u);
    }
}

TEST_F(SFTPSessionTest, DownloadEdgeSizes) {
    struct Case {
        std::size_t size;
        std::vector<std::uint64_t> progress;
    };
    const Case cases[] = {
        {0, {}},
        {1, {1}},
        {SFTPSession::chunkSize, {SFTPSession::chunkSize}},
        {SFTPSession::chunkSize + 1, {SFTPSession::chunkSize, SFTPSession::chunkSize + 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        state.files["/f"] = patternBytes(c.size);
        auto s = connect(4, 65536);
        std::vector<std::uint64_t> totals;
        const auto local = dir.path() / ("copy-" + std::to_string(c.size));
        EXPECT_EQ(s->download("/f", local, {}, [&](std::uint64_t t) { totals.push_back(t); }),
                  c.size);
        EXPECT_EQ(totals, c.progress);
        EXPECT_TRUE(std::filesystem::exists(local));
        EXPECT_EQ(std::filesystem::file_size(local), c.size);
    }
}

TEST_F(SFTPSessionTest, ReadAtAnOffsetStopsAtTheLengthOrTheEnd) {
    const auto data = patternBytes(100000);
    state.files["/f"] = data;
    state.readCap = 777;
    auto s = connect(4, 4096);
    const auto mid = s->readAt("/f", 5000, 20000);
    ASSERT_EQ(mid.size(), 20000u);
    EXPECT_TRUE(std::equal(mid.begin(), mid.end(), data.begin() + 5000));
    EXPECT_EQ(s->readAt("/f", 99990, 50).size(), 10u);
    EXPECT_TRUE(s->readAt("/f", 100000, 50).empty());
    EXPECT_EQ(state.opens, state.closes);
}

TEST_F(SFTPSessionTest, TimeOutMidFilePassesOnAndClosesBothFiles) {
    state.files["/f"] = patternBytes(2 * SFTPSession::chunkSize);
    state.timeoutOnAwait = 200;
    auto s = connect(8, 4096);
    const auto local = dir.path() / "copy";
    try {
        s->download("/f", local);
        FAIL() << "no time-out";
    } catch (const SFTPClientError& e) {
        EXPECT_EQ(e.kind(), SFTPClientError::Kind::timeout);
    }
    // A broken link is not waited on again.
    EXPECT_EQ(state.awaits, 200);
    EXPECT_EQ(state.opens, 1);
    EXPECT_EQ(state.closes, 1);
    // The chunk completed before the failure stays in the local file.
    EXPECT_EQ(std::filesystem::file_size(local), SFTPSession::chunkSize);
}

TEST_F(SFTPSessionTest, StopBeforeTheFirstReadSendsNoRequest) {
    state.files["/f"] = patternBytes(1000);
    auto s = connect();
    std::stop_source stop;
    stop.request_stop();
    const auto local = dir.path() / "copy";
    EXPECT_THROW(s->download("/f", local, {}, {}, stop.get_token()), platform::Cancelled);
    EXPECT_EQ(state.requests, 0);
    EXPECT_EQ(state.closes, 1);
    EXPECT_TRUE(std::filesystem::exists(local));
    EXPECT_EQ(std::filesystem::file_size(local), 0u);
}

TEST_F(SFTPSessionTest, StopMidFileCollectsTheAnswersInFlightAndKeepsTheSessionUsable) {
    state.files["/f"] = patternBytes(4 * SFTPSession::chunkSize);
    auto s = connect(16, 8192);
    std::stop_source stop;
    const auto local = dir.path() / "copy";
    EXPECT_THROW(
        s->download(
            "/f", local, {}, [&](std::uint64_t) { stop.request_stop(); }, stop.get_token()),
        platform::Cancelled);
    EXPECT_EQ(std::filesystem::file_size(local), SFTPSession::chunkSize);
    EXPECT_EQ(link->queuedAnswers(), 0u);
    std::filesystem::remove(local);
    EXPECT_EQ(s->download("/f", local), 4 * SFTPSession::chunkSize);
}

TEST_F(SFTPSessionTest, MissingRemoteFileLeavesTheLocalSideAlone) {
    auto s = connect();
    const auto local = dir.path() / "copy";
    EXPECT_THROW(s->download("/missing", local), SFTPClientError);
    EXPECT_FALSE(std::filesystem::exists(local));
}

TEST_F(SFTPSessionTest, UnwritableLocalFileClosesTheRemoteOne) {
    state.files["/f"] = patternBytes(10);
    auto s = connect();
    EXPECT_THROW(s->download("/f", dir.path() / "no-such-folder" / "copy"), std::system_error);
    EXPECT_EQ(state.opens, 1);
    EXPECT_EQ(state.closes, 1);
}

TEST(KnownHostsTest, TheApplicationsOwnFileUnderTheDataHome) {
    const char* old = std::getenv("XDG_DATA_HOME");
    const std::string saved = old != nullptr ? old : "";
    setenv("XDG_DATA_HOME", "/tmp/tarnwick-data-home", 1);
    EXPECT_EQ(app::defaultKnownHostsFile(), "/tmp/tarnwick-data-home/Tarnwick/known_hosts");
    if (old != nullptr) {
        setenv("XDG_DATA_HOME", saved.c_str(), 1);
    } else {
        unsetenv("XDG_DATA_HOME");
    }
}

TEST(SFTPSourceErrorTest, Texts) {
    EXPECT_STREQ(app::SFTPSourceError::notConfigured().what(),
                 "This SFTP server is no longer configured.");
    EXPECT_STREQ(app::SFTPSourceError::incompleteRead(10, 20).what(),
                 "incomplete read from SFTP (10 of 20 bytes)");
    EXPECT_STREQ(app::SFTPSourceError::incompleteRead(1000, 4096).what(),
                 "incomplete read from SFTP (1000 of 4096 bytes)");
}

}  // namespace
}  // namespace tarnwick::test
