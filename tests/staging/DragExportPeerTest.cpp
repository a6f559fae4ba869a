// The drag exports of both source kinds against the test run's sshd and smbd: the staged copy,
// its size check, and the refusals that need no connection.
#include <gtest/gtest.h>

#include <functional>
#include <stop_token>

#include "app/sftp/engine/SFTPDragExport.h"
#include "app/sftp/engine/SFTPSourceError.h"
#include "app/smb/engine/SMBDragExport.h"
#include "app/smb/engine/SMBError.h"
#include "app/staging/DownloadStaging.h"
#include "tests/support/MemoryKeychain.h"
#include "tests/support/TestBytes.h"
#include "tests/support/TestEnv.h"

namespace tarnwick::test {
namespace {

namespace fs = std::filesystem;

// Exports files from real SSH and SMB servers whose addresses, accounts and folders come from the
// environment. A test writes its files straight into the folders on disk that the servers serve,
// then calls exportFile with an item that names a saved server or share by id. The export finds
// that id in the context's store, gets a link from the context's factory and returns the path of a
// staged copy. The factories count the links they make, so a test can tell whether a connection
// was attempted.
class DragExportPeerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The test's name becomes part of its folders, so tests do not touch each other's files on
        // the shared servers.
        const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        sshTree = fs::path(requireEnv("TARNWICK_SSH_ROOT")) / ("export-" + test);
        smbFolder = "export-" + test;
        smbTree = fs::path(requireEnv("TARNWICK_SMB_ROOT")) / smbFolder;
        for (const auto& t : {sshTree, smbTree}) {
            // A run that was cut off before TearDown may have left these folders behind.
            fs::remove_all(t);
            fs::create_directories(t / "Media");
        }
        // Without an id the store picks one, and the drag items must carry the id it returns.
        serverID = sftpStore
                       .upsertServer(std::nullopt, "peer", "127.0.0.1",
                                     std::stoi(requireEnv("TARNWICK_SSH_PORT")),
                                     requireEnv("TARNWICK_SSH_USER"),
                                     requireEnv("TARNWICK_SSH_PASSWORD"), "")
                       .id;
        shareID =
            smbStore
                .upsertShare(std::nullopt, "peer", "127.0.0.1",
                             std::stoi(requireEnv("TARNWICK_SMB_PORT")),
                             requireEnv("TARNWICK_SMB_SHARE"), requireEnv("TARNWICK_SMB_USER"),
                             requireEnv("TARNWICK_SMB_PASSWORD"), "")
                .id;
        sftpContext.store = &sftpStore;
        // A host file in the scratch folder keeps the test away from the user's own known hosts.
        sftpContext.session.knownHostsFile = scratch.path() / "known_hosts";
        sftpContext.session.makeLink = [this] {
            ++sftpLinks;
            return app::makeLibsshLink();
        };
        smbContext.store = &smbStore;
        smbContext.client.makeLink = [this] {
            ++smbLinks;
            return app::makeLibsmbclientLink();
        };
    }
    void TearDown() override {
        fs::remove_all(sshTree);
        fs::remove_all(smbTree);
    }

    // The SFTP path is the absolute path on disk, while the SMB items below use a path relative to
    // the share. Only the SFTP item carries the size from the listing.
    app::SFTPDragItem sftpItem(const std::string& name, std::int64_t size) {
        return {serverID, (sshTree / name).string(), name, size};
    }

    TempDir scratch{"export"};
    // Both stores are built on this keychain and the contexts point at the stores, so the order of
    // these members matters: whatever is used by another is declared first and destroyed last.
    platform::MemoryKeychain keychain;
    app::SFTPConnectionStore sftpStore{keychain};
    app::SMBConnectionStore smbStore{keychain};
    app::SFTPExportContext sftpContext;
    app::SMBExportContext smbContext;
    fs::path sshTree, smbTree;
    std::string smbFolder, serverID, shareID;
    int sftpLinks = 0, smbLinks = 0;
};

TEST_F(DragExportPeerTest, CopiesMatchTheirFilesInFoldersOfTheirOwn) {
    const auto data = patternBytes(700000);
    for (const auto& t : {sshTree, smbTree}) {
        writeBytes(t / "clip.mov", data);
        writeBytes(t / "Media" / "clip.mov", data);
        writeBytes(t / "empty.txt", {});
    }
    // The same item is exported twice on purpose: the second copy has the same file name and must
    // not replace the first.
    const auto first = app::exportFile(sftpItem("clip.mov", 700000), sftpContext);
    const auto second = app::exportFile(sftpItem("clip.mov", 700000), sftpContext);
    const auto smbCopy = app::exportFile(
        app::SMBDragItem{shareID, smbFolder + "/Media/clip.mov", "clip.mov"}, smbContext);
    const auto smbAgain =
        app::exportFile(app::SMBDragItem{shareID, smbFolder + "/clip.mov", "clip.mov"}, smbContext);
    for (const auto& copy : {first, second, smbCopy, smbAgain}) {
        SCOPED_TRACE(copy.string());
        EXPECT_TRUE(app::isInsideDownloadTempRoot(copy));
        EXPECT_EQ(copy.filename(), "clip.mov");
        EXPECT_TRUE(readBytes(copy) == data);
    }
    // Separate parent folders are what lets every copy keep the name clip.mov.
    EXPECT_NE(first.parent_path(), second.parent_path());
    EXPECT_NE(smbCopy.parent_path(), smbAgain.parent_path());

    // A listed size of 0 is a real size, so an empty copy must pass the size check.
    const auto sftpEmpty = app::exportFile(sftpItem("empty.txt", 0), sftpContext);
    const auto smbEmpty = app::exportFile(
        app::SMBDragItem{shareID, smbFolder + "/empty.txt", "empty.txt"}, smbContext);
    EXPECT_EQ(fs::file_size(sftpEmpty), 0u);
    EXPECT_EQ(fs::file_size(smbEmpty), 0u);
}

TEST_F(DragExportPeerTest, AFileThatGrewSinceTheListingFailsWithTheIncompleteReadText) {
    // The file holds 120 bytes but the item says 100. A copy cut at 100 would look complete, so
    // the export has to read past the listed size to notice, and its message gives both numbers.
    writeBytes(sshTree / "log.txt", patternBytes(120));
    try {
        app::exportFile(sftpItem("log.txt", 100), sftpContext);
        FAIL() << "a grown file was handed over";
    } catch (const app::SFTPSourceError& e) {
        EXPECT_STREQ(e.what(), "incomplete read from SFTP (120 of 100 bytes)");
    }
}

TEST_F(DragExportPeerTest, MissingFilesFailWithTheServersError) {
    // The errors are those of the SFTP and SMB clients, not the SFTPSourceError or SMBError that a
    // removed server or share gives.
    EXPECT_THROW(app::exportFile(sftpItem("gone.txt", 5), sftpContext), app::SFTPClientError);
    EXPECT_THROW(
        app::exportFile(app::SMBDragItem{shareID, smbFolder + "/gone.txt", "gone.txt"}, smbContext),
        app::SMBClientError);
}

// A fetch that fails or is cancelled leaves nothing in the staging root: neither its folder nor
// the bytes it had written.
TEST_F(DragExportPeerTest, FailedAndCancelledFetchesLeaveNoCopy) {
    const auto data = patternBytes(3 * 1024 * 1024);
    for (const auto& t : {sshTree, smbTree}) {
        writeBytes(t / "big.bin", data);
    }
    // Counts the entries directly in the staging root, where each copy has one folder.
    const auto copiesInRoot = [] {
        std::error_code ec;
        std::size_t n = 0;
        // The error code stands in for an exception: if no export has created the root yet, the
        // count is simply 0.
        for (fs::directory_iterator it(app::downloadTempRoot(), ec), end; !ec && it != end;
             it.increment(ec)) {
            ++n;
        }
        return n;
    };
    std::stop_source cancelled;
    // Stopped before any export starts; both cancelled cases use its token.
    cancelled.request_stop();
    struct Case {
        const char* what;
        std::function<void()> fetch;
    };
    // The fetches are stored as functions so that the loop can count the copies before it runs
    // each one.
    const std::vector<Case> cases = {
        {"sftp, grown since the listing",
         [&] { app::exportFile(sftpItem("big.bin", 100), sftpContext); }},
        {"sftp, missing", [&] { app::exportFile(sftpItem("gone.bin", 5), sftpContext); }},
        {"sftp, cancelled",
         [&] {
             // The size given is the true one, so the stop is the only reason for this export to
             // fail.
             app::exportFile(sftpItem("big.bin", std::int64_t(data.size())), sftpContext,
                             cancelled.get_token());
         }},
        {"smb, missing",
         [&] {
             app::exportFile(app::SMBDragItem{shareID, smbFolder + "/gone.bin", "gone.bin"},
                             smbContext);
         }},
        {"smb, cancelled",
         [&] {
             app::exportFile(app::SMBDragItem{shareID, smbFolder + "/big.bin", "big.bin"},
                             smbContext, cancelled.get_token());
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Comparing with the count before, instead of with 0, allows for copies that earlier tests
        // left in the root.
        const std::size_t before = copiesInRoot();
        EXPECT_ANY_THROW(c.fetch());
        EXPECT_EQ(copiesInRoot(), before);
    }
}

TEST_F(DragExportPeerTest, RefusalsThatNeedNoConnection) {
    try {
        // This id was never saved in the store, so the lookup itself fails.
        app::exportFile(app::SFTPDragItem{"removed", "/x", "x", 1}, sftpContext);
        FAIL();
    } catch (const app::SFTPSourceError& e) {
        EXPECT_STREQ(e.what(), "This SFTP server is no longer configured.");
    }
    try {
        app::exportFile(app::SMBDragItem{"removed", "x", "x"}, smbContext);
        FAIL();
    } catch (const app::SMBError& e) {
        EXPECT_STREQ(e.what(), "This SMB share is no longer configured.");
    }
    for (const char* name : {"", ".", "..", "../escape", "a/b", "nul\0x"}) {
        SCOPED_TRACE(name);
        // As a C string the last name ends at its null byte and reads as "nul". It is rebuilt here
        // with its full length of 5, so the null byte really is inside the name.
        const std::string n = std::string(name) == "nul" ? std::string("nul\0x", 5) : name;
        // The server and share ids are valid here, so it is the name that gets refused.
        EXPECT_THROW(app::exportFile(sftpItem(n, 1), sftpContext), std::invalid_argument);
        EXPECT_THROW(app::exportFile(app::SMBDragItem{shareID, n, n}, smbContext),
                     std::invalid_argument);
    }
    // A backslash is an ordinary character in a Unix file name but separates folders in SMB paths,
    // so it is tried on the SMB side.
    EXPECT_THROW(app::exportFile(app::SMBDragItem{shareID, "a\\b", "a\\b"}, smbContext),
                 std::invalid_argument);
    // Covers every refusal above: none of them got as far as asking for a link.
    EXPECT_EQ(sftpLinks, 0);
    EXPECT_EQ(smbLinks, 0);
}

}  // namespace
}  // namespace tarnwick::test
