// The Drive client against the Drive service emulator, over HTTP and over HTTPS with a
// certificate the test makes: every listing, file operation and Recycle Bin call end to end, the
// session rules under the emulator's fault hooks, names on the wire, and the certificate pin.
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "kit/UnifiDriveClient.h"
#include "kit/UnifiDriveError.h"
#include "platform/http/HttpTransportError.h"
#include "platform/http/MemoryTlsPinStore.h"
#include "platform/http/SpkiPin.h"
#include "tests/support/DriveEmulator.h"

namespace {

namespace fs = std::filesystem;
using tarnwick::kit::UnifiDriveClient;
using tarnwick::kit::UnifiDriveError;
using tarnwick::platform::HttpTransportError;
using tarnwick::test::DriveEmulator;
using tarnwick::test::DriveEmulatorOptions;

std::set<std::string> names(const std::vector<tarnwick::kit::DriveNode>& nodes) {
    std::set<std::string> out;
    for (const auto& n : nodes) {
        out.insert(n.name);
    }
    return out;
}

void writeFile(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

class ClientEmulator : public ::testing::TestWithParam<bool> {
protected:
    DriveEmulator em{DriveEmulatorOptions{
        GetParam(), {{"alice", "alice-password"}}, {{"Media", ""}, {"Cafe\xCC\x81", ""}}}};
    std::shared_ptr<tarnwick::platform::MemoryTlsPinStore> pins =
        std::make_shared<tarnwick::platform::MemoryTlsPinStore>();

    std::unique_ptr<UnifiDriveClient> client() {
        return std::make_unique<UnifiDriveClient>(em.baseURL() + "/", em.username(), em.password(),
                                                  "local", em.https(), pins);
    }
    std::size_t logins() const { return em.requests("login").size(); }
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
    EXPECT_EQ(c->stat(media.id, "/Photos/none"), std::nullopt);

    writeFile(root / "Photos" / "a.txt", "abc");
    EXPECT_EQ(names(c->list(media.id, "/Photos")), (std::set<std::string>{"New Folder", "a.txt"}));
    const auto file = c->stat(media.id, "/Photos/a.txt");
    ASSERT_TRUE(file);
    EXPECT_EQ(file->size, 3);

    c->move("Media", "/Photos/a.txt", "/Photos/b.txt");
    EXPECT_FALSE(fs::exists(root / "Photos" / "a.txt"));
    EXPECT_TRUE(fs::exists(root / "Photos" / "b.txt"));
    c->copy(media.id, "/Photos/b.txt", "/c.txt", false);

    c->deleteItem("Media", "/Photos/b.txt");
    EXPECT_FALSE(fs::exists(root / "Photos" / "b.txt"));
    EXPECT_EQ(names(c->trashList(media.id)), (std::set<std::string>{"b.txt"}));
    c->restore("Media", "/b.txt");
    EXPECT_TRUE(fs::exists(root / "Photos" / "b.txt"));
    EXPECT_TRUE(c->trashList(media.id).empty());

    c->deleteItem("Media", "/Photos/b.txt");
    c->deletePermanent("Media", "/b.txt");
    EXPECT_TRUE(c->trashList(media.id).empty());
    EXPECT_FALSE(fs::exists(root / "Photos" / "b.txt"));

    c->deleteItem("Media", "/Photos/New Folder");
    EXPECT_EQ(c->trashList(media.id).size(), 1u);
    c->emptyTrash("Media");
    EXPECT_TRUE(c->trashList(media.id).empty());
    EXPECT_EQ(logins(), 1u);
}

TEST_P(ClientEmulator, ErrorStatusesOfEachCallKind) {
    auto c = client();
    const std::string id = em.driveID("Media");
    struct Case {
        std::string kind;
        std::function<void()> call;
    };
    const std::vector<Case> cases = {
        {"drives", [&] { c->listDrives(); }},
        {"list", [&] { c->list(id, "/"); }},
        {"stat", [&] { c->stat(id, "/x"); }},
        {"mkdir", [&] { c->mkdir("Media", "/x"); }},
        {"delete", [&] { c->deleteItem("Media", "/x"); }},
        {"move", [&] { c->move("Media", "/x", "/y"); }},
        {"copy", [&] { c->copy(id, "/x", "/y", true); }},
        {"trash-list", [&] { c->trashList(id); }},
        {"restore", [&] { c->restore("Media", "/x"); }},
        {"trash-delete", [&] { c->deletePermanent("Media", "/x"); }},
        {"trash-empty", [&] { c->emptyTrash("Media"); }},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.kind);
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
            EXPECT_EQ(http->path, sent.back().target);
        }
    }
}

TEST_P(ClientEmulator, AnExpiredSessionLogsInOnceAndResends) {
    auto c = client();
    c->login();
    em.expireSessions();
    EXPECT_EQ(c->listDrives().size(), 2u);
    EXPECT_EQ(logins(), 2u);
    EXPECT_EQ(em.requests("drives").size(), 2u);
}

TEST_P(ClientEmulator, ASecond401IsHandedBackAndAFailedLoginIsTheCallsError) {
    auto c = client();
    em.failNext("list", 401, 2, "nope");
    try {
        c->list(em.driveID("Media"), "/");
        ADD_FAILURE();
    } catch (const UnifiDriveError& e) {
        ASSERT_TRUE(e.is<UnifiDriveError::Http>()) << e.what();
        EXPECT_EQ(e.status(), 401);
    }
    EXPECT_EQ(logins(), 1u);

    em.expireSessions();
    em.failNext("login", 403, 1, "locked out");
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
    em.rotateToken("drives", 1);
    c->listDrives();
    EXPECT_NE(c->csrfToken(), first);
    c->list(em.driveID("Media"), "/");
    // Both headers on one answer, the old token as X-Csrf-Token: x-updated-csrf-token wins.
    em.rotateToken("list", 1, true);
    const auto beforeDecoy = c->csrfToken();
    c->list(em.driveID("Media"), "/");
    EXPECT_NE(c->csrfToken(), beforeDecoy);
    c->listDrives();
    EXPECT_EQ(logins(), 1u);  // every rotated token was taken without a new login
}

TEST_P(ClientEmulator, LoginTokenHeaderForms) {
    struct Case {
        std::string mode;
        bool ok;
    };
    for (const auto& k :
         std::vector<Case>{{"csrf", true}, {"updated", true}, {"both", true}, {"none", false}}) {
        SCOPED_TRACE(k.mode);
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
    for (const std::string name : {"My Files", "a+b %41 é", "~tilde's (1)", "#hash?q=1&x"}) {
        SCOPED_TRACE(name);
        c->mkdir("Media", "/" + name);
        EXPECT_TRUE(fs::is_directory(em.drivePath("Media") / name));
        ASSERT_TRUE(c->stat(id, "/" + name));
        EXPECT_TRUE(c->list(id, "/" + name).empty());
        c->move("Media", "/" + name, "/" + name + " 2");
        EXPECT_TRUE(fs::is_directory(em.drivePath("Media") / (name + " 2")));
        c->deleteItem("Media", "/" + name + " 2");
        c->restore("Media", "/" + name + " 2");
        EXPECT_TRUE(fs::is_directory(em.drivePath("Media") / (name + " 2")));
    }
}

TEST_P(ClientEmulator, DrivesResolveByNormalForm) {
    auto c = client();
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
    em.clearRequests();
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
    const std::string endpoint = "127.0.0.1:" + std::to_string(em.port());
    const std::string pinned = tarnwick::platform::spkiPinOfPemFile(em.certificatePath());
    EXPECT_EQ(pins->pin(endpoint), pinned);
    UnifiDriveClient same(host, em.username(), em.password(), "local", true, pins);
    EXPECT_NO_THROW(same.listDrives());

    em.restart(true);
    const std::string presented = tarnwick::platform::spkiPinOfPemFile(em.certificatePath());
    UnifiDriveClient changed(host, em.username(), em.password(), "local", true, pins);
    try {
        changed.listDrives();
        ADD_FAILURE() << "a new certificate must be refused";
    } catch (const HttpTransportError& e) {
        EXPECT_TRUE(e.certificateChanged());
        const std::string message = e.what();
        EXPECT_NE(message.find("certificate changed"), std::string::npos) << message;
        EXPECT_NE(message.find(pinned), std::string::npos) << message;
        EXPECT_NE(message.find(presented), std::string::npos) << message;
    }
    EXPECT_EQ(pins->pin(endpoint), pinned);
}

}  // namespace
