// The one store of saved storage devices: every device, password included, in one keychain item
// shared by the application and brastel, and a per-device mount flag in the user defaults.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/JsonStrict.h"
#include "kit/KeychainListRecord.h"
#include "kit/ServerConnection.h"
#include "kit/SharedConfig.h"
#include "kit/UnifiDriveClient.h"
#include "platform/Identity.h"
#include "platform/http/TlsPinStore.h"

namespace tarnwick::platform {
class Keychain;
class Defaults;
}  // namespace tarnwick::platform

namespace tarnwick::kit {

// Holds no copy of the list: every call reads the keychain anew, so a change made by one process
// is seen by the other at its next call. Writers refuse to write when the stored list cannot be
// read, so a passing keychain failure never replaces the saved devices with a shorter list.
class ConnectionStore {
public:
    static constexpr std::string_view service = platform::identity::credentialsService;
    static constexpr std::string_view serversAccount = "servers";
    static constexpr std::string_view legacyAccount = "default";
    static constexpr std::string_view accessGroup = platform::identity::keychainAccessGroup;

    // A saved device with its password, as the keychain item holds it.
    struct StoredServer {
        std::string id;
        std::string name;
        std::string host;
        std::string username;
        std::string password;
        bool allowInsecureTLS = false;

        ServerConnection connection() const { return {id, name, host, username, allowInsecureTLS}; }
        friend bool operator==(const StoredServer&, const StoredServer&) = default;
        static StoredServer fromJson(const json::Json& value);
        json::Json toJson() const;
    };

    // On the process's keychain and defaults. Runs the legacy migration before it returns.
    ConnectionStore();
    // On the given keychain and defaults, which must outlive the store. Runs the migration.
    ConnectionStore(platform::Keychain& keychain, platform::Defaults& defaults);
    ConnectionStore(const ConnectionStore&) = delete;
    ConnectionStore& operator=(const ConnectionStore&) = delete;

    // The process's store, made once (thread-safe) on first use.
    static ConnectionStore& shared();

    // Saved devices in stored order; empty when the item is absent, unreadable or undecodable.
    std::vector<ServerConnection> servers() const;
    // The first saved device with this id.
    std::optional<ServerConnection> server(std::string_view id) const;
    // The saved devices; an empty list when the item does not exist; none when the keychain
    // failed or the data does not decode, so that launch upkeep removes no mount on a passing
    // failure.
    std::optional<std::vector<ServerConnection>> serversForReconcile() const;

    // Adds (no id: a new upper-case UUID) or replaces in place the device; an empty password
    // keeps the stored one. Throws UnifiDriveError::badResponse ("keychain: ..." or "stored
    // devices could not be read") and writes nothing when the list cannot be read; throws the
    // JSON encoder's error for text that is not UTF-8.
    ServerConnection upsertServer(const std::optional<std::string>& id, const std::string& name,
                                  const std::string& host, const std::string& username,
                                  const std::string& password, bool allowInsecureTLS);
    // The same, for the device editor's save after a login test that the user started: with
    // allowInsecureTLS and a `testedPin` (the test client's UnifiDriveClient::observedTlsPin()),
    // the device is saved and then pinned to the certificate that test saw, replacing the pin
    // held for its endpoint, so that a device whose certificate was renewed is accepted again.
    // Without allowInsecureTLS, or with no tested pin, the pins are left as they are. Throws
    // std::invalid_argument, before writing anything, when the tested pin is of another endpoint
    // than `host` (the test ran against other settings); throws the defaults' error when the pin
    // cannot be written (the device is saved then).
    //
    //   UnifiDriveClient test(host, username, password, "local", true);  // no pin store
    //   test.login();
    //   ... the user presses Save ...
    //   store.upsertServer(id, name, host, username, password, true, test.observedTlsPin());
    ServerConnection upsertServer(const std::optional<std::string>& id, const std::string& name,
                                  const std::string& host, const std::string& username,
                                  const std::string& password, bool allowInsecureTLS,
                                  const std::optional<platform::TlsPin>& testedPin);
    // Drops every entry with this id, then removes its "mount." flag and, unless another saved
    // device has the same endpoint, its "tlsPin." key. Throws as upsertServer does, and then
    // leaves the list, the flag and the pin as they were.
    void removeServer(const std::string& id);

    // A new Drive client for the saved device (connection type "local"), each caller its own;
    // none when there is no such device or its host is no absolute http(s) URL. With the
    // device's allowInsecureTLS its certificate is pinned on first use in these defaults. A
    // locked keyring is logged, with what to do.
    std::shared_ptr<UnifiDriveClient> makeClient(std::string_view serverID) const;

    // The "mount." + id flag; false when absent.
    bool mountEnabled(const std::string& id) const;
    // Writes the flag; a defaults failure is logged, not raised.
    void setMountEnabled(const std::string& id, bool enabled);

    // Converts the item of the single-device layout into a one-device list, when the list is
    // empty. The legacy item is deleted and "mountEnabled" moved only after the list was
    // written. Throws as upsertServer does; init() logs such a failure and the legacy item stays
    // for the next start.
    void migrateLegacyCredentials();

private:
    // The first saved device with this id together with its password, for building its Drive
    // client; none when there is none or the list cannot be read. The password stays here.
    std::optional<StoredServer> storedServer(std::string_view id) const;
    // Logs why the saved devices cannot be read when a person can do something about it (a
    // locked keyring); a device that is simply not saved is no failure.
    void tellWhyUnread() const;
    // The item of the single-device layout; none when absent. Throws UnifiDriveError.
    std::optional<std::string> readLegacy() const;

    platform::Keychain& keychain_;
    platform::Defaults& defaults_;
    // Writers read, change and write back the whole list, one at a time within the process. A
    // list that does not decode stays where it is, so that launch upkeep never reads it as empty.
    app::KeychainRecordList<StoredServer> list_;
};

}  // namespace tarnwick::kit
