// Clients built from saved devices, and device certificate pins kept in the defaults.
#include <gtest/gtest.h>

#include "kit/ConnectionStore.h"
#include "kit/DefaultsTlsPinStore.h"
#include "platform/Defaults.h"
#include "platform/MemoryKeychain.h"
#include "platform/http/HttpTransportError.h"
#include "platform/http/SpkiPin.h"
#include "tests/support/LoopbackServer.h"
#include "tests/support/TestCertificate.h"
#include "tests/support/TestEnv.h"

namespace {

using tarnwick::kit::ConnectionStore;
using tarnwick::kit::DefaultsTlsPinStore;

class MakeClient : public ::testing::Test {
protected:
    tarnwick::test::TempDir dir{"make-client"};
    tarnwick::platform::MemoryKeychain keychain;
    tarnwick::platform::Defaults defaults{dir.path() / "defaults.json"};
    ConnectionStore store{keychain, defaults};
};

TEST_F(MakeClient, BuildsAClientPerCallForASavedDeviceOnly) {
    const auto saved =
        store.upsertServer(std::nullopt, "NAS", "https://10.0.0.2/", "alice", "pw", false);
    const auto bad = store.upsertServer(std::nullopt, "Bad", "10.0.0.2", "bob", "pw", false);
    auto a = store.makeClient(saved.id);
    auto b = store.makeClient(saved.id);
    ASSERT_TRUE(a && b);
    EXPECT_NE(a, b);
    EXPECT_EQ(a->baseURLString(), "https://10.0.0.2");
    EXPECT_EQ(a->connectionType(), "local");
    EXPECT_FALSE(a->csrfToken());
    EXPECT_EQ(store.makeClient("no-such-id"), nullptr);
    EXPECT_EQ(store.makeClient(bad.id), nullptr);
}

TEST_F(MakeClient, PinsTheDeviceInTheDefaultsUnderItsHostAndPort) {
    const auto cert = tarnwick::test::makeTestCertificate(dir.path(), "device");
    const auto other = tarnwick::test::makeTestCertificate(dir.path(), "other");
    tarnwick::test::LoopbackServer s(cert.certFile, cert.keyFile);
    s.server().Post("/api/auth/login", [](const httplib::Request&, httplib::Response& res) {
        res.set_header("X-Csrf-Token", "t1");
    });
    s.start();
    // Upper case in the host must not make a second pin for the same device.
    const std::string host = "https://LOCALHOST:" + std::to_string(s.port());
    const auto insecure = store.upsertServer(std::nullopt, "NAS", host, "alice", "pw", true);
    const auto strict = store.upsertServer(std::nullopt, "NAS2", host, "alice", "pw", false);

    EXPECT_THROW(store.makeClient(strict.id)->login(), tarnwick::platform::HttpTransportError);
    store.makeClient(insecure.id)->login();
    const std::string key = "tlsPin.localhost:" + std::to_string(s.port());
    EXPECT_EQ(defaults.getString(key), tarnwick::platform::spkiPinOfPemFile(cert.certFile));

    // Another run (a fresh store on the same file) honours the pin and refuses another key.
    tarnwick::platform::Defaults later(dir.path() / "defaults.json");
    DefaultsTlsPinStore pins(later);
    EXPECT_EQ(pins.pin("localhost:" + std::to_string(s.port())), defaults.getString(key));
    later.setString(key, tarnwick::platform::spkiPinOfPemFile(other.certFile));
    try {
        store.makeClient(insecure.id)->login();
        ADD_FAILURE() << "a changed certificate must be refused";
    } catch (const tarnwick::platform::HttpTransportError& e) {
        EXPECT_TRUE(e.certificateChanged()) << e.what();
    }
}

TEST_F(MakeClient, APinStoredFirstWinsOverALaterOne) {
    DefaultsTlsPinStore pins(defaults);
    EXPECT_EQ(pins.pin("h:1"), std::nullopt);
    EXPECT_EQ(pins.pinIfAbsent("h:1", "sha256//first"), "sha256//first");
    EXPECT_EQ(pins.pinIfAbsent("h:1", "sha256//second"), "sha256//first");
    EXPECT_EQ(defaults.getString("tlsPin.h:1"), "sha256//first");
}

}  // namespace
