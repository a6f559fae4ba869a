// Clients built from saved devices, and device certificate pins kept in the defaults.
#include <gtest/gtest.h>

#include "kit/ConnectionStore.h"
#include "kit/DefaultsTlsPinStore.h"
#include "kit/UnifiDriveClient.h"
#include "platform/Defaults.h"
#include "platform/http/HttpClient.h"
#include "platform/http/HttpTransportError.h"
#include "platform/http/SpkiPin.h"
#include "tests/support/LoopbackServer.h"
#include "tests/support/MemoryKeychain.h"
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

// A device whose certificate was renewed is refused by its old pin until the user tests the login
// in the device's editor with the self-signed switch on and saves: the save pins the certificate
// that test saw. A test of other settings cannot pin this device.
TEST_F(MakeClient, SavingAfterALoginTestPinsTheCertificateThatTestSaw) {
    const auto cert = tarnwick::test::makeTestCertificate(dir.path(), "device");
    const auto old = tarnwick::test::makeTestCertificate(dir.path(), "old");
    tarnwick::test::LoopbackServer s(cert.certFile, cert.keyFile);
    s.server().Post("/api/auth/login", [](const httplib::Request&, httplib::Response& res) {
        res.set_header("X-Csrf-Token", "t1");
    });
    s.start();
    const std::string host = "https://localhost:" + std::to_string(s.port());
    const std::string endpoint = "localhost:" + std::to_string(s.port());
    const auto saved = store.upsertServer(std::nullopt, "NAS", host, "alice", "pw", true);
    defaults.setString("tlsPin." + endpoint, tarnwick::platform::spkiPinOfPemFile(old.certFile));
    EXPECT_THROW(store.makeClient(saved.id)->login(), tarnwick::platform::HttpTransportError);

    // The editor's login test: a client of the settings on screen, with no lasting pins.
    tarnwick::kit::UnifiDriveClient tested(host, "alice", "pw", "local", true);
    EXPECT_EQ(tested.observedTlsPin(), std::nullopt);  // nothing seen yet
    tested.login();
    const auto seen = tested.observedTlsPin();
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->endpoint, endpoint);
    EXPECT_EQ(seen->pin, tarnwick::platform::spkiPinOfPemFile(cert.certFile));

    // A pin seen at another endpoint is refused before anything is written.
    const tarnwick::platform::TlsPin elsewhere{"localhost:1", seen->pin};
    EXPECT_THROW(store.upsertServer(saved.id, "Renamed", host, "alice", "", true, elsewhere),
                 std::invalid_argument);
    EXPECT_EQ(store.server(saved.id)->name, "NAS");
    EXPECT_EQ(defaults.getString("tlsPin." + endpoint),
              tarnwick::platform::spkiPinOfPemFile(old.certFile));

    // Without the switch the pin is left alone; with it, the tested certificate is pinned.
    store.upsertServer(saved.id, "NAS", host, "alice", "", false, seen);
    EXPECT_EQ(defaults.getString("tlsPin." + endpoint),
              tarnwick::platform::spkiPinOfPemFile(old.certFile));
    store.upsertServer(saved.id, "NAS", host, "alice", "", true, seen);
    EXPECT_EQ(defaults.getString("tlsPin." + endpoint), seen->pin);
    store.makeClient(saved.id)->login();

    // A client without the switch has no pins to report.
    tarnwick::kit::UnifiDriveClient strict(host, "alice", "pw", "local", false);
    EXPECT_EQ(strict.observedTlsPin(), std::nullopt);
}

// Removing a saved device removes its pin, once no other saved device has the same endpoint, so
// that the device can be added again with a new certificate.
TEST_F(MakeClient, RemovingTheLastDeviceOfAnEndpointRemovesItsPin) {
    const std::string key = "tlsPin.10.0.0.2:443";
    defaults.setString("tlsPin.10.0.0.9:443", "sha256//other");
    const auto a = store.upsertServer(std::nullopt, "A", "https://10.0.0.2", "u", "p", true);
    const auto b = store.upsertServer(std::nullopt, "B", "https://10.0.0.2:443/", "v", "p", true);
    defaults.setString(key, "sha256//pinned");
    store.removeServer(a.id);
    EXPECT_EQ(defaults.getString(key), "sha256//pinned");  // B still stands on it
    store.removeServer(b.id);
    EXPECT_FALSE(defaults.contains(key));
    EXPECT_EQ(defaults.getString("tlsPin.10.0.0.9:443"), "sha256//other");
}

}  // namespace
