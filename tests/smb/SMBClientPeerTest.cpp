// The SMB client against the test run's Samba server: log-in, share connection, listings, reads.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>

#include "app/smb/engine/SMBClient.h"
#include "platform/Cancelled.h"
#include "tests/support/TestBytes.h"
#include "tests/support/TestEnv.h"

namespace tarnwick::test {
namespace {

namespace fs = std::filesystem;
using app::SMBClient;
using app::SMBClientError;

// Established TCP connections of this process to 127.0.0.1:port: its socket inodes matched
// against the kernel's table.
int connectionsTo(int port) {
    std::set<std::string> ours;
    for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const std::string target = fs::read_symlink(fd.path(), ec).string();
        if (!ec && target.rfind("socket:[", 0) == 0) {
            ours.insert(target.substr(8, target.size() - 9));
        }
    }
    char remote[16];
    std::snprintf(remote, sizeof remote, "0100007F:%04X", port);
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);
    int count = 0;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, rem, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> local >> rem >> state >> queues >> timer >> retransmits >> uid >>
            timeout >> inode;
        if (rem == remote && state == "01" && ours.count(inode)) {
            ++count;
        }
    }
    return count;
}

class SMBClientPeerTest : public ::testing::Test {
protected:
    void SetUp() override {
        port = std::stoi(requireEnv("TARNWICK_SMB_PORT"));
        user = requireEnv("TARNWICK_SMB_USER");
        password = requireEnv("TARNWICK_SMB_PASSWORD");
        share = requireEnv("TARNWICK_SMB_SHARE");
        const fs::path root = requireEnv("TARNWICK_SMB_ROOT");
        folder =
            std::string("peer-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        tree = root / folder;
        fs::remove_all(tree);
        fs::create_directories(tree / "sub");
        fs::create_directories(tree / "empty");
        writeBytes(tree / "a.txt", patternBytes(10));
        writeBytes(tree / ".dotfile", patternBytes(3));
        writeBytes(tree / "hidden-file", patternBytes(4));
        writeBytes(tree / "sub" / "inner.txt", patternBytes(5));
        big = patternBytes(9 * 1024 * 1024 + 321, 5);
        writeBytes(tree / "big.bin", big);
        fs::create_directory_symlink("sub", tree / "link-dir");
    }
    void TearDown() override { fs::remove_all(tree); }

    // Reads of 1 MiB, so that the 9 MiB test file takes several.
    std::unique_ptr<SMBClient> connect() {
        SMBClient::Options o;
        o.readSize = 1024 * 1024;
        auto c = std::make_unique<SMBClient>("127.0.0.1", port, o);
        c->login(user, password, std::nullopt);
        c->connectShare(share);
        return c;
    }

    TempDir scratch{"smb-peer"};
    int port = 0;
    std::string user, password, share, folder;
    fs::path tree;
    std::vector<std::byte> big;
};

TEST_F(SMBClientPeerTest, ListsFoldersFilesDotNamesAndHiddenFlags) {
    auto c = connect();
    std::map<std::string, app::SMBDirEntry> byName;
    for (auto& e : c->listDirectory(folder)) {
        byName[e.name] = e;
    }
    for (const char* name :
         {"sub", "empty", "a.txt", ".dotfile", "hidden-file", "big.bin", "link-dir"}) {
        EXPECT_TRUE(byName.count(name)) << name;
    }
    EXPECT_TRUE(byName["sub"].isDirectory);
    EXPECT_TRUE(byName["empty"].isDirectory);
    // The server follows links inside the share: the link shows as the folder it points to.
    EXPECT_TRUE(byName["link-dir"].isDirectory);
    EXPECT_FALSE(byName["a.txt"].isDirectory);
    EXPECT_EQ(byName["a.txt"].size, 10u);
    EXPECT_EQ(byName["big.bin"].size, big.size());
    EXPECT_FALSE(byName[".dotfile"].isHidden);
    EXPECT_TRUE(byName["hidden-file"].isHidden);
    const auto mtime = fs::last_write_time(tree / "a.txt");
    const auto expected = std::chrono::file_clock::to_sys(mtime);
    EXPECT_LE(std::chrono::abs(byName["a.txt"].lastWrite - expected), std::chrono::seconds(2));

    for (const auto& e : c->listDirectory(folder + "/empty")) {
        EXPECT_TRUE(e.name == "." || e.name == "..") << e.name;
    }
    const auto inner = c->listDirectory(folder + "/sub", "*.txt");
    ASSERT_EQ(inner.size(), 1u);
    EXPECT_EQ(inner[0].name, "inner.txt");
}

TEST_F(SMBClientPeerTest, DownloadsWithProgressAndReadsAtAnOffset) {
    auto c = connect();
    std::vector<std::uint64_t> totals;
    const auto local = scratch.path() / "big.bin";
    EXPECT_EQ(
        c->download(folder + "/big.bin", local, [&](std::uint64_t t) { totals.push_back(t); }),
        big.size());
    EXPECT_TRUE(readBytes(local) == big);
    ASSERT_GE(totals.size(), 2u);
    EXPECT_EQ(totals.back(), big.size());

    auto reader = c->openReader(folder + "/big.bin");
    const auto tail = reader.read(big.size() - 1000);
    ASSERT_EQ(tail.size(), 1000u);
    EXPECT_TRUE(std::equal(tail.begin(), tail.end(), big.end() - 1000));
    const auto head = reader.read(7);
    ASSERT_FALSE(head.empty());
    EXPECT_TRUE(std::equal(head.begin(), head.end(), big.begin() + 7));
    EXPECT_TRUE(reader.read(big.size()).empty());
    reader.close();

    EXPECT_EQ(c->download(folder + "/sub/inner.txt", scratch.path() / "inner.txt"), 5u);
    EXPECT_THROW(c->download(folder + "/missing", scratch.path() / "m"), SMBClientError);
}

TEST_F(SMBClientPeerTest, StopMidFileLeavesThePartAndTheClientUsable) {
    auto c = connect();
    std::stop_source stop;
    const auto local = scratch.path() / "big.bin";
    EXPECT_THROW(c->download(
                     folder + "/big.bin", local, [&](std::uint64_t) { stop.request_stop(); },
                     stop.get_token()),
                 platform::Cancelled);
    EXPECT_GT(fs::file_size(local), 0u);
    EXPECT_LT(fs::file_size(local), big.size());
    EXPECT_FALSE(c->listDirectory(folder + "/sub").empty());
}

TEST_F(SMBClientPeerTest, RefusedLogInsAndMissingSharesAreToldApart) {
    struct Case {
        const char* name;
        std::string user, password, share;
        SMBClientError::Kind kind;
    };
    const Case cases[] = {
        {"wrong password", user, "not-the-password", share, SMBClientError::Kind::authentication},
        {"unknown user", "nobody-here", password, share, SMBClientError::Kind::authentication},
        {"missing share", user, password, "no-such-share", SMBClientError::Kind::shareNotFound},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        SMBClient c("127.0.0.1", port);
        c.login(k.user, k.password, std::nullopt);
        try {
            c.connectShare(k.share);
            FAIL() << "connected";
        } catch (const SMBClientError& e) {
            EXPECT_EQ(e.kind(), k.kind) << e.what();
        }
    }
}

// The client asks for a sealed session and the test server offers one: smbd must list our
// session as encrypted, on SMB2 or later.
TEST_F(SMBClientPeerTest, TheSessionIsEncryptedOnSmb2OrLater) {
    auto c = connect();
    c->listDirectory(folder);
    const std::string command =
        "smbstatus -s '" + requireEnv("TARNWICK_SMB_CONF") + "' -p 2>/dev/null";
    FILE* p = popen(command.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, p) != nullptr) {
        out += buffer;
    }
    pclose(p);
    std::string line;
    for (std::size_t start = 0; start < out.size();) {
        const std::size_t end = out.find('\n', start);
        const std::string l = out.substr(start, end - start);
        if (l.find(user) != std::string::npos) {
            line = l;
        }
        start = end == std::string::npos ? out.size() : end + 1;
    }
    ASSERT_FALSE(line.empty()) << out;
    EXPECT_NE(line.find("SMB3"), std::string::npos) << line;
    EXPECT_NE(line.find("AES-"), std::string::npos) << line;
}

// Every session is signed: the test server, which makes signing mandatory, lets us list; a server
// that admits us only as a guest, whose session cannot be signed, is refused with a message that
// says so, although a client that does not insist on signing gets in there.
TEST_F(SMBClientPeerTest, SessionsAreSignedAndAServerThatCannotSignIsRefused) {
    auto c = connect();
    EXPECT_FALSE(c->listDirectory(folder).empty());

    const int guestPort = std::stoi(requireEnv("TARNWICK_SMB_GUEST_PORT"));
    const std::string guestShare = requireEnv("TARNWICK_SMB_GUEST_SHARE");
    const std::string lax = "smbclient -p " + std::to_string(guestPort) + " //127.0.0.1/" +
                            guestShare + " -U nobody-here%whatever -c ls >/dev/null 2>&1";
    ASSERT_EQ(std::system(lax.c_str()), 0) << "the guest server admits an unsigned session";
    SMBClient g("127.0.0.1", guestPort);
    g.login("nobody-here", "whatever", std::nullopt);
    try {
        g.connectShare(guestShare);
        FAIL() << "connected without signing";
    } catch (const SMBClientError& e) {
        EXPECT_EQ(e.kind(), SMBClientError::Kind::authentication) << e.what();
        EXPECT_NE(std::string(e.what()).find("must be signed"), std::string::npos) << e.what();
    }
}

TEST_F(SMBClientPeerTest, DisconnectClosesTheConnectionAndAReconnectWorks) {
    ASSERT_EQ(connectionsTo(port), 0);
    auto c = connect();
    ASSERT_FALSE(c->listDirectory(folder).empty());
    EXPECT_EQ(connectionsTo(port), 1);
    c->disconnect();
    EXPECT_EQ(connectionsTo(port), 0);
    EXPECT_THROW(c->listDirectory(folder), SMBClientError);
    c->connectShare(share);
    EXPECT_FALSE(c->listDirectory(folder + "/sub").empty());
    EXPECT_EQ(connectionsTo(port), 1);
    c->logoff();
    EXPECT_EQ(connectionsTo(port), 0);
}

TEST_F(SMBClientPeerTest, NothingListeningOnThePortIsAConnectionError) {
    SMBClient c("127.0.0.1", 1);
    c.login(user, password, std::nullopt);
    try {
        c.connectShare(share);
        FAIL() << "connected";
    } catch (const SMBClientError& e) {
        EXPECT_EQ(e.kind(), SMBClientError::Kind::connection) << e.what();
    }
}

}  // namespace
}  // namespace tarnwick::test
