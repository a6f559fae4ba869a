// The SFTP session against the test run's OpenSSH server: log-in, host keys, listings and reads.
#include <gtest/gtest.h>
#include <libssh/libssh.h>

#include <fstream>
#include <iterator>
#include <set>

#include "app/sftp/engine/SFTPSession.h"
#include "platform/Cancelled.h"
#include "tests/sftp/FakeSftpLink.h"
#include "tests/support/TestBytes.h"
#include "tests/support/TestEnv.h"

namespace tarnwick::test {
namespace {

namespace fs = std::filesystem;
using app::SFTPCredentials;
using app::SftpError;
using app::SFTPSession;

std::string fingerprintOf(ssh_key key) {
    unsigned char* hash = nullptr;
    size_t length = 0;
    EXPECT_EQ(ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &length), 0);
    char* text = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, length);
    std::string result = text;
    ssh_string_free_char(text);
    ssh_clean_pubkey_hash(&hash);
    return result;
}

// Counts the passwords that really go to the server.
class CountingLink : public app::SftpLink {
public:
    explicit CountingLink(int& passwords) : inner_(app::makeLibsshLink()), passwords_(passwords) {}
    void connect(const app::SftpLinkSettings& s) override { inner_->connect(s); }
    app::HostKeyState checkHostKey() override { return inner_->checkHostKey(); }
    std::string hostKeyFingerprint() override { return inner_->hostKeyFingerprint(); }
    void rememberHostKey() override { inner_->rememberHostKey(); }
    bool authenticatePassword(const std::string& p) override {
        ++passwords_;
        return inner_->authenticatePassword(p);
    }
    void openSftp() override { inner_->openSftp(); }
    std::string realPath(const std::string& p) override { return inner_->realPath(p); }
    std::vector<app::SftpName> listDirectory(const std::string& p) override {
        return inner_->listDirectory(p);
    }
    FileId openForReading(const std::string& p) override { return inner_->openForReading(p); }
    ReadId requestRead(FileId f, std::uint64_t o, std::uint32_t l) override {
        return inner_->requestRead(f, o, l);
    }
    std::size_t awaitRead(FileId f, ReadId r, std::span<std::byte> into) override {
        return inner_->awaitRead(f, r, into);
    }
    void closeFile(FileId f) noexcept override { inner_->closeFile(f); }
    void closeSftp() noexcept override { inner_->closeSftp(); }
    void disconnect() noexcept override { inner_->disconnect(); }

private:
    std::unique_ptr<app::SftpLink> inner_;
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
        tree = root / (std::string("peer-") + info->name());
        fs::remove_all(tree);
        fs::create_directories(tree / "sub");
        fs::create_directories(tree / "empty");
        fs::create_directories(tree / ".dotdir");
        writeBytes(tree / "a.txt", patternBytes(10));
        writeBytes(tree / ".dotfile", patternBytes(3));
        writeBytes(tree / "sub" / "inner.txt", patternBytes(5));
        big = patternBytes(3 * SFTPSession::chunkSize + 4321, 11);
        writeBytes(tree / "big.bin", big);
        fs::create_directory_symlink("sub", tree / "link-dir");
        fs::create_symlink("a.txt", tree / "link-file");
    }
    void TearDown() override { fs::remove_all(tree); }

    SFTPSession::Options options() {
        SFTPSession::Options o;
        o.knownHostsFile = scratch.path() / "known_hosts";
        o.makeLink = [this] { return std::make_unique<CountingLink>(passwords); };
        return o;
    }
    std::unique_ptr<SFTPSession> connect() { return SFTPSession::connect(creds, options()); }

    TempDir scratch{"sftp-peer"};
    SFTPCredentials creds;
    fs::path root, tree;
    std::vector<std::byte> big;
    int passwords = 0;
};

TEST_F(SFTPSessionPeerTest, ConnectsResolvesTheHomeFolderAndLists) {
    auto s = connect();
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
    EXPECT_THROW(s->download((tree / "missing").string(), scratch.path() / "x"), SftpError);
    EXPECT_FALSE(fs::exists(scratch.path() / "x"));
}

TEST_F(SFTPSessionPeerTest, StopMidFileLeavesThePartAndTheSessionUsable) {
    auto s = connect();
    std::stop_source stop;
    const auto local = scratch.path() / "big.bin";
    EXPECT_THROW(s->download((tree / "big.bin").string(), local, {},
                             [&](std::uint64_t) { stop.request_stop(); }, stop.get_token()),
                 platform::Cancelled);
    EXPECT_EQ(fs::file_size(local), SFTPSession::chunkSize);
    EXPECT_EQ(s->list((tree / "sub").string()).size(), 1u);
}

TEST_F(SFTPSessionPeerTest, WrongPasswordIsRefused) {
    creds.password = "not-the-password";
    try {
        connect();
        FAIL() << "logged in with a wrong password";
    } catch (const SftpError& e) {
        EXPECT_EQ(e.kind(), SftpError::Kind::authentication) << e.what();
    }
}

TEST_F(SFTPSessionPeerTest, NothingListeningOnThePortIsAConnectionError) {
    creds.port = 1;
    try {
        connect();
        FAIL() << "connected";
    } catch (const SftpError& e) {
        EXPECT_EQ(e.kind(), SftpError::Kind::connection) << e.what();
    }
}

TEST_F(SFTPSessionPeerTest, UnknownKeyIsRecordedThenAChangedKeyIsRefusedBeforeThePassword) {
    const auto knownHosts = scratch.path() / "known_hosts";
    connect()->close();
    ASSERT_TRUE(fs::exists(knownHosts));
    std::ifstream in(knownHosts);
    const std::string recorded((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(recorded.find("[127.0.0.1]:" + std::to_string(creds.port)), std::string::npos)
        << recorded;
    connect()->close();
    EXPECT_EQ(passwords, 2);

    ssh_key other = nullptr;
    ASSERT_EQ(ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &other), SSH_OK);
    char* b64 = nullptr;
    ASSERT_EQ(ssh_pki_export_pubkey_base64(other, &b64), SSH_OK);
    {
        std::ofstream out(knownHosts, std::ios::trunc);
        out << "[127.0.0.1]:" << creds.port << " ssh-ed25519 " << b64 << "\n";
    }
    ssh_string_free_char(b64);
    ssh_key_free(other);

    ssh_key real = nullptr;
    ASSERT_EQ(ssh_pki_import_pubkey_file(requireEnv("TARNWICK_SSH_HOST_KEY").c_str(), &real),
              SSH_OK);
    const std::string fingerprint = fingerprintOf(real);
    ssh_key_free(real);

    try {
        connect();
        FAIL() << "a changed host key was accepted";
    } catch (const SftpError& e) {
        EXPECT_EQ(e.kind(), SftpError::Kind::hostKey);
        const std::string text = e.what();
        EXPECT_NE(text.find("127.0.0.1"), std::string::npos) << text;
        EXPECT_NE(text.find(fingerprint), std::string::npos) << text;
    }
    EXPECT_EQ(passwords, 2);
}

}  // namespace
}  // namespace tarnwick::test
