// One round trip of both credential stores through the real Secret Service of the test session.
#include <gtest/gtest.h>

#include "app/sftp/engine/SFTPConnectionStore.h"
#include "app/smb/engine/SMBConnectionStore.h"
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
    EXPECT_EQ(servers.load().back().name, "Build 2");
    const auto share = shares.credentials(shareID);
    ASSERT_TRUE(share);
    EXPECT_EQ(share->password, "s3cret");
    EXPECT_EQ(share->domain, "WG");
    servers.remove(serverID);
    shares.remove(shareID);
    EXPECT_FALSE(servers.credentials(serverID));
    EXPECT_FALSE(shares.credentials(shareID));
}

}  // namespace
}  // namespace tarnwick::test
