// The SFTP session against the test run's OpenSSH server: log-in, host keys, listings and reads.
#include <gtest/gtest.h>
#include <libssh/libssh.h>

#include <fstream>
#include <iterator>
#include <set>

#include "app/sftp/engine/SFTPSession.h"
#include "platform/Cancelled.h"
#include "tests/sftp/FakeSFTPLink.h"
#include "tests/support/TestBytes.h"
#include "tests/support/TestEnv.h"

namespace tarnwick::test {
namespace {

namespace fs = std::filesystem;
using app::SFTPClientError;
using app::SFTPCredentials;
using app::SFTPSession;

// Runs SFTPSession over the real libssh link against a live server whose port, account and root
// folder come from the environment. For each test the fixture builds a folder tree under that root
// through the local file system, so the server and the test must see the same disk. Sessions come
// from connect(), whose options put a CountingLink between the session and libssh. It forwards
// each call and counts passwords, and the fixture keeps a pointer to the newest one.
std::string fingerprintOf(ssh_key key) {
    unsigned char* hash = nullptr;
    size_t length = 0;
    EXPECT_EQ(ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &length), 0);
    char* text = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, length);
    // The text is copied before it is freed. libssh allocated both the text and the hash, and each
    // needs its own release function.
    std::string result = text;
    ssh_string_free_char(text);
    ssh_clean_pubkey_hash(&hash);
    return result;
}

// Counts the passwords that really go to the server.
class CountingLink : public app::SFTPLink {
public:
    // The counter is the caller's, so it outlives the link and adds up over several sessions.
    explicit CountingLink(int& passwords) : inner_(app::makeLibsshLink()), passwords_(passwords) {}
    void connect(const app::SFTPLinkSettings& s) override { inner_->connect(s); }
    app::HostKeyState checkHostKey() override { return inner_->checkHostKey(); }
    std::string hostKeyFingerprint() override { return inner_->hostKeyFingerprint(); }
    void rememberHostKey() override { inner_->rememberHostKey(); }
    bool authenticatePassword(const std::string& p) override {
        // Counted before the call is passed on, so a password that is refused, or a call that
        // throws, counts too.
        ++passwords_;
        return inner_->authenticatePassword(p);
    }
    void openSftp() override { inner_->openSftp(); }
    std::string realPath(const std::string& p) override { return inner_->realPath(p); }
    std::vector<app::SFTPName> listDirectory(const std::string& p) override {
        return inner_->listDirectory(p);
    }
    FileId openForReading(const std::string& p) override { return inner_->openForReading(p); }
    std::optional<std::uint64_t> fileSize(FileId f) override { return inner_->fileSize(f); }
    ReadId requestRead(FileId f, std::uint64_t o, std::uint32_t l) override {
        return inner_->requestRead(f, o, l);
    }
    std::size_t awaitRead(FileId f, ReadId r, std::span<std::byte> into) override {
        return inner_->awaitRead(f, r, into);
    }
    void clearEndOfFile(FileId f) override { inner_->clearEndOfFile(f); }
    void closeFile(FileId f) noexcept override { inner_->closeFile(f); }
    std::size_t queuedAnswers() const override { return inner_->queuedAnswers(); }
    void closeSftp() noexcept override { inner_->closeSftp(); }
    void disconnect() noexcept override { inner_->disconnect(); }

private:
    std::unique_ptr<app::SFTPLink> inner_;
    int& passwords_;
};

class SFTPSessionPeerTest : public ::testing::Test {
protected:
    void SetUp() override {
        creds.host = "127.0.0.1";
        creds.port = std::stoi(requireEnv("TARNWICK_SSH_PORT"));
        creds.username = requireEnv("TARNWICK_SSH_USER");
        creds.password = requireEnv("TARNWICK_SSH_PASSWORD");
        root = requireEnv("TARNWICK_SSH_ROOT");
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // Named after the test, so that tests do not touch each other's files.
        tree = root / (std::string("peer-") + info->name());
        // Clears what an interrupted earlier run may have left, since TearDown would not have run
        // then.
        fs::remove_all(tree);
        fs::create_directories(tree / "sub");
        fs::create_directories(tree / "empty");
        fs::create_directories(tree / ".dotdir");
        writeBytes(tree / "a.txt", patternBytes(10));
        writeBytes(tree / ".dotfile", patternBytes(3));
        writeBytes(tree / "sub" / "inner.txt", patternBytes(5));
        // Three full chunks and a rest of 4321 bytes, so that a download ends with a partial
        // chunk.
        big = patternBytes(3 * SFTPSession::chunkSize + 4321, 11);
        writeBytes(tree / "big.bin", big);
        // The link targets are relative, and are resolved from the folder that holds the links.
        fs::create_directory_symlink("sub", tree / "link-dir");
        fs::create_symlink("a.txt", tree / "link-file");
    }
    void TearDown() override { fs::remove_all(tree); }

    SFTPSession::Options options() {
        SFTPSession::Options o;
        // A file in the test's own scratch folder: no host key is known at the start, and the
        // user's own list is left alone.
        o.knownHostsFile = scratch.path() / "known_hosts";
        o.makeLink = [this] {
            auto l = std::make_unique<CountingLink>(passwords);
            // Only borrowed: ownership leaves with the returned pointer, so link may be used only
            // as long as the session's link lives, and the next connect() replaces it.
            link = l.get();
            return l;
        };
        return o;
    }
    std::unique_ptr<SFTPSession> connect() { return SFTPSession::connect(creds, options()); }

    TempDir scratch{"sftp-peer"};
    SFTPCredentials creds;
    fs::path root, tree;
    std::vector<std::byte> big;
    int passwords = 0;
    CountingLink* link = nullptr;
};

TEST_F(SFTPSessionPeerTest, ConnectsResolvesTheHomeFolderAndLists) {
    auto s = connect();
    // An empty path stands for the folder the log-in starts in. root is made canonical because the
    // path from the environment may itself run through symbolic links.
    EXPECT_EQ(s->realPath(""), fs::canonical(root).string());
    const auto entries = s->list(tree.string());
    std::set<std::string> names;
    for (const auto& e : entries) {
        names.insert(e.name);
        EXPECT_TRUE(e.modified) << e.name;
        const bool folder = e.name == "sub" || e.name == "empty" || e.name == ".dotdir";
        EXPECT_EQ(e.isDir, folder) << e.name;
        if (e.name == "a.txt") {
            EXPECT_EQ(e.size, 10);
        }
    }
    // Symbolic links are left out, dot names are kept (hiding them is the caller's choice).
    EXPECT_EQ(names,
              (std::set<std::string>{"sub", "empty", ".dotdir", "a.txt", ".dotfile", "big.bin"}));
    EXPECT_TRUE(s->list((tree / "empty").string()).empty());
}

TEST_F(SFTPSessionPeerTest, DownloadsInChunksWithProgressAndReadsAtAnOffset) {
    auto s = connect();
    std::vector<std::size_t> chunks;
    std::vector<std::uint64_t> totals;
    const auto local = scratch.path() / "big.bin";
    const auto n = s->download((tree / "big.bin").string(), local,
                               [&](std::span<const std::byte> b) { chunks.push_back(b.size()); },
                               [&](std::uint64_t t) { totals.push_back(t); });
    // The return value, the local file, the chunk sizes and the running totals must all agree: the
    // chunks add up to big.size(), which is also the last total.
    EXPECT_EQ(n, big.size());
    EXPECT_TRUE(readBytes(local) == big);
    EXPECT_EQ(chunks, (std::vector<std::size_t>{SFTPSession::chunkSize, SFTPSession::chunkSize,
                                                SFTPSession::chunkSize, 4321}));
    EXPECT_EQ(totals,
              (std::vector<std::uint64_t>{SFTPSession::chunkSize, 2 * SFTPSession::chunkSize,
                                          3 * SFTPSession::chunkSize, big.size()}));
    const auto part = s->readAt((tree / "big.bin").string(), 600000, 300000);
    ASSERT_EQ(part.size(), 300000u);
    EXPECT_TRUE(std::equal(part.begin(), part.end(), big.begin() + 600000));
    EXPECT_THROW(s->download((tree / "missing").string(), scratch.path() / "x"), SFTPClientError);
    // A download that fails because the remote file is missing must not leave an empty local file.
    EXPECT_FALSE(fs::exists(scratch.path() / "x"));
}

// libssh keeps every answer it has not handed out in a queue that it walks on each request: after
// each file (closing it waits for the server's last answer), none may be left there.
TEST_F(SFTPSessionPeerTest, ManyFilesOnOneSessionLeaveNoAnswerQueued) {
    // Covers the empty file, a single byte, and sizes exactly at and one past 64 KiB.
    const std::size_t sizes[] = {0, 1, 3000, 65536, 65537, 300000};
    auto s = connect();
    for (int round = 0; round < 3; ++round) {
        for (std::size_t size : sizes) {
            SCOPED_TRACE(size);
            const std::string name = "small-" + std::to_string(size);
            const auto data = patternBytes(size, 3);
            if (round == 0) {
                writeBytes(tree / name, data);
            }
            // The round is part of the name, so each download writes a new file and cannot pass on
            // the bytes of an earlier round.
            const auto local = scratch.path() / (name + "-" + std::to_string(round));
            EXPECT_EQ(s->download((tree / name).string(), local), size);
            EXPECT_TRUE(readBytes(local) == data);
            EXPECT_EQ(link->queuedAnswers(), 0u);
            // Asks for size bytes from the middle, more than are left, so the read must stop at
            // the end of the file: for 65537 it starts at 32768 and returns 32769. For size 0 it
            // asks for nothing.
            EXPECT_EQ(s->readAt((tree / name).string(), size / 2, size).size(), size - size / 2);
            EXPECT_EQ(link->queuedAnswers(), 0u);
        }
    }
}

TEST_F(SFTPSessionPeerTest, StopMidFileLeavesThePartAndTheSessionUsable) {
    auto s = connect();
    std::stop_source stop;
    const auto local = scratch.path() / "big.bin";
    // The stop is requested from inside the first progress call, so it takes effect between two
    // chunks and not before the transfer has begun.
    EXPECT_THROW(s->download((tree / "big.bin").string(), local, {},
                             [&](std::uint64_t) { stop.request_stop(); }, stop.get_token()),
                 platform::Cancelled);
    // Exactly one chunk on disk shows that it was written before the stop took effect and that no
    // other followed.
    EXPECT_EQ(fs::file_size(local), SFTPSession::chunkSize);
    // The session must still answer after the broken-off download; sub holds just inner.txt.
    EXPECT_EQ(s->list((tree / "sub").string()).size(), 1u);
}

TEST_F(SFTPSessionPeerTest, WrongPasswordIsRefused) {
    creds.password = "not-the-password";
    try {
        connect();
        FAIL() << "logged in with a wrong password";
    } catch (const SFTPClientError& e) {
        EXPECT_EQ(e.kind(), SFTPClientError::Kind::authentication) << e.what();
    }
}

TEST_F(SFTPSessionPeerTest, NothingListeningOnThePortIsAConnectionError) {
    // Relies on no service listening on port 1 of the local machine.
    creds.port = 1;
    try {
        connect();
        FAIL() << "connected";
    } catch (const SFTPClientError& e) {
        EXPECT_EQ(e.kind(), SFTPClientError::Kind::connection) << e.what();
    }
}

TEST_F(SFTPSessionPeerTest, UnknownKeyIsRecordedThenAChangedKeyIsRefusedBeforeThePassword) {
    const auto knownHosts = scratch.path() / "known_hosts";
    // With no known_hosts file yet, this first session has to accept the server's key and record
    // it.
    connect()->close();
    ASSERT_TRUE(fs::exists(knownHosts));
    std::ifstream in(knownHosts);
    const std::string recorded((std::istreambuf_iterator<char>(in)), {});
    // known_hosts puts a host in brackets, followed by the port, when the port is not the standard
    // 22.
    EXPECT_NE(recorded.find("[127.0.0.1]:" + std::to_string(creds.port)), std::string::npos)
        << recorded;
    connect()->close();
    // One password for each of the two sessions; the check at the end compares with this number.
    EXPECT_EQ(passwords, 2);

    // A fresh key takes the place of the recorded one under the same host and port, which makes
    // the server's unchanged key look like a changed one.
    ssh_key other = nullptr;
    ASSERT_EQ(ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &other), SSH_OK);
    char* b64 = nullptr;
    ASSERT_EQ(ssh_pki_export_pubkey_base64(other, &b64), SSH_OK);
    {
        // The block closes the stream, so the line is on disk before the next connect() reads the
        // file.
        std::ofstream out(knownHosts, std::ios::trunc);
        out << "[127.0.0.1]:" << creds.port << " ssh-ed25519 " << b64 << "\n";
    }
    ssh_string_free_char(b64);
    ssh_key_free(other);

    ssh_key real = nullptr;
    ASSERT_EQ(ssh_pki_import_pubkey_file(requireEnv("TARNWICK_SSH_HOST_KEY").c_str(), &real),
              SSH_OK);
    // The expected fingerprint comes from the server's own public key file, not from the session
    // under test. The error must show this one, the key the server presents, and not that of the
    // key just written.
    const std::string fingerprint = fingerprintOf(real);
    ssh_key_free(real);

    try {
        connect();
        FAIL() << "a changed host key was accepted";
    } catch (const SFTPClientError& e) {
        EXPECT_EQ(e.kind(), SFTPClientError::Kind::hostKey);
        const std::string text = e.what();
        EXPECT_NE(text.find("127.0.0.1"), std::string::npos) << text;
        EXPECT_NE(text.find(fingerprint), std::string::npos) << text;
    }
    // Still 2: the refusal came before the password was handed to the link.
    EXPECT_EQ(passwords, 2);
}

}  // namespace
}  // namespace tarnwick::test
