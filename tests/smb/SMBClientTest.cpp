// The SMB client's own logic against an in-memory share: the order of log-in and share
// connection, the port rule, the download under short reads, time-outs and stops, and the one
// release of the library context.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "app/smb/engine/SMBClient.h"
#include "platform/Cancelled.h"
#include "tests/smb/FakeSMBLink.h"
#include "tests/support/TestBytes.h"
#include "tests/support/TestEnv.h"

namespace tarnwick::test {
namespace {

using app::SMBClient;
using app::SMBClientError;

// Runs SMBClient over fake links that its options' factory hands out, so no server is needed. The
// fakes share the fixture's one state, which a test uses both ways: it sets folders, files, read
// limits and time-outs before a call, and reads back settings, opens, closes and releases after
// it. That state lasts through the whole test, so a later client adds to the counts of an earlier
// one. A client has to log in and then connect a share before it can list or download.
class SMBClientTest : public ::testing::Test {
protected:
    // The factory captures this fixture, so a client built from these options must not outlive it.
    SMBClient::Options options(std::size_t readSize = 4096) {
        SMBClient::Options o;
        o.readSize = readSize;
        o.makeLink = [this] {
            // Counting in the factory shows whether a client ever asked for a link.
            ++linksMade;
            return std::make_unique<FakeSMBLink>(state);
        };
        return o;
    }
    std::unique_ptr<SMBClient> connected(std::size_t readSize = 4096) {
        auto c = std::make_unique<SMBClient>("127.0.0.1", 445, options(readSize));
        c->login("ann", "secret", std::nullopt);
        c->connectShare("share");
        return c;
    }

    TempDir dir{"smb"};
    FakeSMBState state;
    int linksMade = 0;
};

TEST_F(SMBClientTest, PortsOutsideTheRangeAreRefusedBeforeAnyContext) {
    // 2^32 + 445 would become 445 if narrowed to 32 bits on the way.
    for (std::int64_t port : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{65536},
                              std::int64_t{70000}, std::int64_t{4294967741}}) {
        SCOPED_TRACE(port);
        try {
            SMBClient c("127.0.0.1", port, options());
            FAIL() << "accepted";
        } catch (const SMBClientError& e) {
            // The message must carry the number as it was passed in, so a port cut down to 445
            // before the check would be caught here too.
            EXPECT_NE(std::string(e.what()).find("invalid port " + std::to_string(port)),
                      std::string::npos);
        }
    }
    // All five refusals came before the factory was called.
    EXPECT_EQ(linksMade, 0);
    // 65535 is the highest port accepted, one below the 65536 refused above.
    SMBClient edge("127.0.0.1", 65535, options());
    edge.login("ann", "secret", std::string("WG"));
    // The settings are recorded by the log-in alone, as no share is connected in this test.
    ASSERT_EQ(state.settings.size(), 1u);
    EXPECT_EQ(state.settings[0].port, 65535);
    EXPECT_EQ(state.settings[0].domain, std::optional<std::string>("WG"));
}

TEST_F(SMBClientTest, TheContextIsReleasedExactlyOnceOnEveryPath) {
    {
        auto c = connected();
        c->disconnect();
        c->logoff();
        // The repeated log-off, and the destructor after it, must find nothing left to release.
        c->logoff();
    }
    EXPECT_EQ(state.closed, 1);
    state.acceptLogin = false;
    {
        SMBClient c("127.0.0.1", 445, options());
        // A wrong password does not show here: the log-in returns normally and the refusal comes
        // from connectShare.
        c.login("ann", "wrong", std::nullopt);
        EXPECT_THROW(c.connectShare("share"), SMBClientError);
    }
    // The refused client still held a context, so the count goes from 1 to 2 once it is gone.
    EXPECT_EQ(state.closed, 2);
    // A second log-in replaces the first context and releases it.
    state.acceptLogin = true;
    {
        SMBClient c("127.0.0.1", 445, options());
        c.login("ann", "one", std::nullopt);
        c.login("ann", "two", std::nullopt);
        // Checked while the client is alive: the step from 2 to 3 can only come from the second
        // log-in, and the destructor then makes it 4.
        EXPECT_EQ(state.closed, 3);
    }
    EXPECT_EQ(state.closed, 4);
}

TEST_F(SMBClientTest, DisconnectEndsTheShareConnectionUntilItIsConnectedAgain) {
    state.folders[""] = {{"a.txt", 1, false, false, {}}};
    auto c = connected();
    c->disconnect();
    EXPECT_EQ(state.shareDisconnects, 1);
    EXPECT_THROW(c->listDirectory(""), SMBClientError);
    // Nothing is connected any more: a second disconnect has nothing to end.
    c->disconnect();
    EXPECT_EQ(state.shareDisconnects, 1);
    // Disconnecting keeps the log-in, so the share can be connected again without another one.
    c->connectShare("share");
    EXPECT_EQ(c->listDirectory("").size(), 1u);
    c->logoff();
    // The log-off has already ended everything, so this call must not reach the link: the count of
    // share disconnects stays at 1.
    c->disconnect();
    EXPECT_EQ(state.shareDisconnects, 1);
    EXPECT_EQ(state.closed, 1);
}

TEST_F(SMBClientTest, NothingWorksWithoutAConnectedShare) {
    SMBClient c("127.0.0.1", 445, options());
    EXPECT_THROW(c.listDirectory(""), SMBClientError);
    c.login("ann", "secret", std::nullopt);
    EXPECT_THROW(c.listDirectory(""), SMBClientError);
    // A refused share must not leave the client marked as connected, which the listing after it
    // proves.
    EXPECT_THROW(c.connectShare("other"), SMBClientError);
    EXPECT_THROW(c.listDirectory(""), SMBClientError);
}

TEST_F(SMBClientTest, ListingFiltersByPattern) {
    state.folders[""] = {{"a.txt", 1, false, false, {}},
                         {"b.mov", 2, false, false, {}},
                         {"Docs", 0, true, false, {}}};
    auto c = connected();
    EXPECT_EQ(c->listDirectory("").size(), 3u);
    const auto txt = c->listDirectory("", "*.txt");
    ASSERT_EQ(txt.size(), 1u);
    EXPECT_EQ(txt[0].name, "a.txt");
}

TEST_F(SMBClientTest, DownloadIsCompleteWhateverTheServerCapsReadsAt) {
    // With reads of 4096 bytes this is 24 full buffers and a last one of 1696, so the end of the
    // file falls inside a buffer.
    const auto data = patternBytes(100000);
    state.files["f"] = data;
    // Zero stands for no cap, since the file still has to arrive whole. At 999 bytes a read, the
    // 100000 bytes need at least 101 reads, and a short read must not be taken for the end of the
    // file.
    for (std::size_t cap : {std::size_t{0}, std::size_t{1}, std::size_t{999}}) {
        SCOPED_TRACE(cap);
        state.readCap = cap;
        auto c = connected(4096);
        std::vector<std::uint64_t> totals;
        // Each cap gets a file of its own, so a pass cannot be matched against bytes that the one
        // before it left.
        const auto local = dir.path() / ("copy-" + std::to_string(cap));
        EXPECT_EQ(c->download("f", local, [&](std::uint64_t t) { totals.push_back(t); }),
                  data.size());
        EXPECT_TRUE(readBytes(local) == data);
        ASSERT_FALSE(totals.empty());
        // The callback gets running totals, not the size of each piece: they never fall, and the
        // last one is the full size.
        EXPECT_EQ(totals.back(), data.size());
        EXPECT_TRUE(std::is_sorted(totals.begin(), totals.end()));
    }
    EXPECT_EQ(state.fileOpens, state.fileCloses);
}

TEST_F(SMBClientTest, ReaderReadsAtOffsets) {
    const auto data = patternBytes(10000);
    state.files["Media/clip.mov"] = data;
    auto c = connected(4096);
    auto reader = c->openReader("Media/clip.mov");
    // Only 1000 of the 10000 bytes lie past offset 9000, so the result is shorter than the
    // 4096-byte read size.
    const auto part = reader.read(9000);
    ASSERT_EQ(part.size(), 1000u);
    EXPECT_TRUE(std::equal(part.begin(), part.end(), data.begin() + 9000));
    // Going back to the start shows that each read uses the offset it is given and not where the
    // last one ended.
    EXPECT_EQ(reader.read(0).size(), 4096u);
    // An offset at the very end gives an empty result, not an error.
    EXPECT_TRUE(reader.read(10000).empty());
    reader.close();
    // Closing twice must close the file on the link only once.
    reader.close();
    EXPECT_EQ(state.fileCloses, 1);
}

TEST_F(SMBClientTest, TimeOutAndStopEndTheDownloadAndCloseTheFile) {
    state.files["f"] = patternBytes(50000);
    {
        state.timeoutOnRead = 3;
        auto c = connected(4096);
        try {
            c->download("f", dir.path() / "copy");
            FAIL() << "no time-out";
        } catch (const SMBClientError& e) {
            EXPECT_EQ(e.kind(), SMBClientError::Kind::timeout);
        }
        // Reads one and two succeeded, so their 8192 bytes must reach the disk before the error is
        // reported, and the partial file stays.
        EXPECT_EQ(std::filesystem::file_size(dir.path() / "copy"), 2 * 4096u);
    }
    {
        state.timeoutOnRead = 0;
        // The state is shared with the block above, so its reads must be cleared for the count
        // below to cover this download alone.
        state.reads = 0;
        auto c = connected(4096);
        std::stop_source stop;
        // The stop is requested from the progress callback, so it arrives after data has been
        // written and not before the start.
        EXPECT_THROW(c->download(
                         "f", dir.path() / "stopped", [&](std::uint64_t) { stop.request_stop(); },
                         stop.get_token()),
                     platform::Cancelled);
        // One buffer is read ahead while the one before it is written.
        EXPECT_EQ(state.reads, 2);
    }
    EXPECT_EQ(state.fileOpens, state.fileCloses);
}

// A download that ends before its first write (an empty file, a stop before the first read) must
// still wake the writer thread to end it; a missed wake-up would hang here for good.
TEST_F(SMBClientTest, DownloadsThatEndBeforeAnyWriteAlwaysFinish) {
    state.files["empty"] = {};
    state.files["f"] = patternBytes(5000);
    auto c = connected(4096);
    std::stop_source stopped;
    stopped.request_stop();
    // A missed wake-up depends on how the two threads happen to interleave, so one pass could
    // succeed by luck.
    for (int i = 0; i < 1000; ++i) {
        const auto empty = dir.path() / ("empty-" + std::to_string(i));
        EXPECT_EQ(c->download("empty", empty), 0u);
        EXPECT_THROW(c->download("f", dir.path() / ("stopped-" + std::to_string(i)), {},
                                 stopped.get_token()),
                     platform::Cancelled);
    }
    EXPECT_EQ(state.fileOpens, state.fileCloses);
}

// What the library link loads over any smb.conf: SMB2 or later, NTLMv2 only, signing required.
TEST(LibsmbclientSettings, RequireSigningOnSmb2OrLaterWithNtlmv2) {
    const std::string settings(app::libsmbclientSettings());
    for (const char* line :
         {"client min protocol = SMB2_02", "client signing = required", "client ntlmv2 auth = yes",
          "client lanman auth = no", "client plaintext auth = no"}) {
        SCOPED_TRACE(line);
        // The indent and the line break are part of the search, so a longer value that merely
        // starts with the expected one does not match.
        EXPECT_NE(settings.find(std::string("  ") + line + "\n"), std::string::npos) << settings;
    }
}

}  // namespace
}  // namespace tarnwick::test
