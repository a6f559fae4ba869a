// Notifications of finished sync runs through the Chimewire service: the settings record kept in
// the keyring, one HTTPS request per message, and the rule by which a run's end is announced.
#pragma once

#include <optional>
#include <string>

#include "kit/JsonStrict.h"
#include "platform/Identity.h"
#include "platform/http/HttpClient.h"

namespace tarnwick::platform {
class Defaults;
class Keychain;
}  // namespace tarnwick::platform

namespace tarnwick::app {

struct ChimewireConfig {
    std::string id;     // the device or group the service delivers to
    std::string token;  // the user's access token; lives only in the keyring and the request
    std::optional<std::string> groupType;
    std::optional<std::string> iconUrl;

    friend bool operator==(const ChimewireConfig&, const ChimewireConfig&) = default;
    static ChimewireConfig fromJson(const kit::json::Json& value);
    kit::json::Json toJson() const;
};

// Every load reads the keyring anew, so a changed id or token counts from the next message on.
// The service's address is the defaults text "chimewire.baseURL" (scheme and host, https only);
// certificates are checked as for any site. The token never reaches a log line or an error text.
class ChimewireStore {
public:
    static constexpr const char* service = platform::identity::chimewireService;
    static constexpr const char* account = "config";
    static constexpr const char* baseURLKey = "chimewire.baseURL";

    struct Options {
        platform::Keychain* keychain = nullptr;  // none: the process's keychain
        platform::Defaults* defaults = nullptr;  // none: the standard defaults
        platform::HttpClientOptions http;        // extra trust anchors, for tests
    };

    static ChimewireStore& shared();
    explicit ChimewireStore(Options options);

    // The saved record; the empty record when there is none or it cannot be read or decoded.
    ChimewireConfig load() const;
    // Replaces the item with the encoded record in one step. Throws KeychainStoreError with the
    // domain "ChimewireStore" and the keyring's status as its code.
    void save(const std::string& encoded) const;
    // One notification; true exactly when the service answered 200 to 299. Without an id, a token
    // or an https service address nothing is sent, and the log says why.
    bool send(const ChimewireConfig& config, const std::string& title,
              const std::string& text) const;
    // The preferences' test message; returns the status text to show.
    std::string sendTest() const;
    // After a run that ended on its own: "Sync complete: <job>" when the run succeeded and
    // "notify.onSuccess" is on, "Sync failed: <job>" when it did not and "notify.onError" is on.
    void runFinished(const std::string& jobName, const std::string& summary) const;

    // A run succeeded when its result begins with "Pushed" and does not mention "failed".
    static bool succeeded(const std::string& summary);

private:
    platform::Keychain& keychain_;
    platform::Defaults& defaults_;
    platform::HttpClient http_;
};

}  // namespace tarnwick::app
