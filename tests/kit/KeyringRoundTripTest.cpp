// One round trip of both credential stores through the real Secret Service of the test session.
#include <gtest/gtest.h>

#include <algorithm>

#include "app/sftp/engine/SFTPConnectionStore.h"
#include "app/smb/engine/SMBConnectionStore.h"
#include "kit/KeychainListRecord.h"
#include "platform/SecretServiceKeychain.h"
#include "tests/support/TestEnv.h"

namespace tarnwick::test {
namespace {

TEST(KeyringRoundTrip, SavedServersAndSharesSurviveANewStoreOnTheSameKeyring) {
    // The private session bus of scripts/test carries the keyring; without it this fails.
    requireEnv("DBUS_SESSION_BUS_ADDRESS");
    platform::SecretServiceKeychain keychain;
    std::string serverID, shareID;
    {
        app::SFTPConnectionStore servers(keychain);
        app::SMBConnectionStore shares(keychain);
        serverID =
            servers
                .upsertServer(std::nullopt, "Build", "10.0.0.9", 2222, "ann", "pä ss\"word", "/srv")
                .id;
        shareID =
            shares
                .upsertShare(std::nullopt, "NAS", "nas.local", 445, "Media", "bob", "s3cret", "WG")
                .id;
        servers.upsertServer(serverID, "Build 2", "10.0.0.9", 2222, "ann", "", "/srv");
    }
    app::SFTPConnectionStore servers(keychain);
    app::SMBConnectionStore shares(keychain);
    const auto server = servers.credentials(serverID);
    ASSERT_TRUE(server);
    EXPECT_EQ(server->password, "pä ss\"word");
    EXPECT_EQ(server->port, 2222);
    const auto saved = servers.load();
    const auto updated = std::find_if(saved.begin(), saved.end(),
                                      [&](const auto& record) { return record.id == serverID; });
    ASSERT_NE(updated, saved.end());
    EXPECT_EQ(updated->name, "Build 2");
    const auto share = shares.credentials(shareID);
    ASSERT_TRUE(share);
    EXPECT_EQ(share->password, "s3cret");
    EXPECT_EQ(share->domain, "WG");
    servers.remove(serverID);
    shares.remove(shareID);
    EXPECT_FALSE(servers.credentials(serverID));
    EXPECT_FALSE(shares.credentials(shareID));
}

// A record of its own, kept under a service no store uses.
struct Note {
    std::string id;
    std::string password;
    static Note fromJson(const kit::json::Json& v) {
        return {kit::json::required<std::string>(v, "id"),
                kit::json::required<std::string>(v, "password")};
    }
    kit::json::Json toJson() const { return {{"id", id}, {"password", password}}; }
    friend bool operator==(const Note&, const Note&) = default;
};

TEST(KeyringRoundTrip, AnUndecodableListIsSetAsideInTheRealKeyring) {
    requireEnv("DBUS_SESSION_BUS_ADDRESS");
    platform::SecretServiceKeychain keychain;
    const std::string service = "com.korvel.Tarnwick.test-unreadable";
    keychain.store(service, "notes", "not a list", "test");
    app::KeychainRecordList<Note> notes(
        app::KeychainListRecord(keychain, service, "notes", "NoteStore", "Test notes"));
    std::optional<std::string> aside;
    try {
        notes.upsert({"a", "pw"});
        ADD_FAILURE() << "a save over an undecodable list succeeded";
    } catch (const app::KeychainStoreError& e) {
        aside = e.setAsideAs();
    }
    ASSERT_TRUE(aside);
    EXPECT_EQ(keychain.read(service, *aside), "not a list");
    EXPECT_EQ(keychain.read(service, "notes"), std::nullopt);
    notes.upsert({"a", "pw"});
    EXPECT_EQ(notes.loadOrEmpty(), (std::vector<Note>{{"a", "pw"}}));
    keychain.remove(service, *aside);
    keychain.remove(service, "notes");
}

}  // namespace
}  // namespace tarnwick::test
