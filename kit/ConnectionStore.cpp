// Saved devices in the keychain, mount flags in the defaults, and the one-time conversion of the
// single-device layout.
#include "kit/ConnectionStore.h"

#include <algorithm>
#include <memory>
#include <set>
#include <stdexcept>
#include <system_error>

#include "kit/DefaultsTlsPinStore.h"
#include "kit/UnifiDriveError.h"
#include "platform/Defaults.h"
#include "platform/Files.h"
#include "platform/Identity.h"
#include "platform/Keychain.h"
#include "platform/Log.h"

namespace tarnwick::kit {

namespace {

constexpr std::string_view kItemLabel = "Tarnwick saved devices";
constexpr std::string_view kLegacyMountKey = "mountEnabled";
const char* const kUnreadableList = "stored devices could not be read";

const platform::Logger& log() {
    static const platform::Logger logger(platform::identity::application, "connections");
    return logger;
}

std::string mountKey(const std::string& id) {
    return "mount." + id;
}

UnifiDriveError keychainFailure(const platform::KeychainError& e) {
    // KeychainError's text is the Secret Service's message, or "error <code>" without one.
    return UnifiDriveError::badResponse(std::string("keychain: ") + e.what());
}

UnifiDriveError listFailure(const app::KeychainStoreError& e) {
    if (e.undecodable()) {
        return UnifiDriveError::badResponse(kUnreadableList);
    }
    return UnifiDriveError::badResponse("keychain: " + e.keychainText());
}

// Runs a change of the list, its failures as the store reports them.
template <class F>
auto translatingListFailures(F&& f) {
    try {
        return f();
    } catch (const app::KeychainStoreError& e) {
        throw listFailure(e);
    }
}

// The credentials of the single-device layout.
struct LegacyCreds {
    std::string host;
    std::string username;
    std::string password;
    bool allowInsecureTLS = false;

    static LegacyCreds fromJson(const json::Json& v) {
        return {json::required<std::string>(v, "host"), json::required<std::string>(v, "username"),
                json::required<std::string>(v, "password"),
                json::required<bool>(v, "allowInsecureTLS")};
    }
};

// The host component of a URL text, or none when the text is not an absolute URL with a host.
std::optional<std::string> hostOf(const std::string& text) {
    auto out = platform::HttpClient::urlHost(text);
    if (out && out->size() > 2 && out->front() == '[' && out->back() == ']') {
        *out = out->substr(1, out->size() - 2);  // an IPv6 literal is named without its brackets
    }
    if (!out || out->empty()) {
        return std::nullopt;
    }
    return out;
}

}  // namespace

ConnectionStore::StoredServer ConnectionStore::StoredServer::fromJson(const json::Json& v) {
    auto c = ServerConnection::fromJson(v);
    return {std::move(c.id),
            std::move(c.name),
            std::move(c.host),
            std::move(c.username),
            json::required<std::string>(v, "password"),
            c.allowInsecureTLS};
}

json::Json ConnectionStore::StoredServer::toJson() const {
    json::Json j = connection().toJson();
    j["password"] = password;
    return j;
}

ConnectionStore::ConnectionStore()
    : ConnectionStore(platform::sharedKeychain(), platform::Defaults::standard()) {}

ConnectionStore::ConnectionStore(platform::Keychain& keychain, platform::Defaults& defaults)
    : keychain_(keychain),
      defaults_(defaults),
      list_(app::KeychainListRecord(keychain, std::string(service), std::string(serversAccount),
                                    "ConnectionStore", std::string(kItemLabel)),
            app::UndecodableList::keep) {
    try {
        migrateLegacyCredentials();
    } catch (const std::exception& e) {
        log().error(std::string("legacy device not converted, kept for the next start: ") +
                    e.what());
    }
}

ConnectionStore& ConnectionStore::shared() {
    static ConnectionStore store;
    return store;
}

std::optional<std::string> ConnectionStore::readLegacy() const {
    try {
        return keychain_.read(std::string(service), std::string(legacyAccount));
    } catch (const platform::KeychainError& e) {
        throw keychainFailure(e);
    }
}

std::vector<ServerConnection> ConnectionStore::servers() const {
    std::vector<ServerConnection> out;
    for (const auto& s : list_.loadOrEmpty()) {
        out.push_back(s.connection());
    }
    return out;
}

std::optional<ServerConnection> ConnectionStore::server(std::string_view id) const {
    if (auto s = storedServer(id)) {
        return s->connection();
    }
    return std::nullopt;
}

std::optional<ConnectionStore::StoredServer> ConnectionStore::storedServer(
    std::string_view id) const {
    return list_.first(std::string(id));
}

std::shared_ptr<UnifiDriveClient> ConnectionStore::makeClient(std::string_view serverID) const {
    auto s = storedServer(serverID);
    if (!s) {
        tellWhyUnread();
    }
    if (!s || !platform::HttpClient::absoluteUrl(s->host)) {
        return nullptr;
    }
    auto pins = s->allowInsecureTLS ? std::make_shared<DefaultsTlsPinStore>(defaults_) : nullptr;
    return std::make_shared<UnifiDriveClient>(s->host, s->username, s->password, "local",
                                              s->allowInsecureTLS, std::move(pins));
}

void ConnectionStore::tellWhyUnread() const {
    try {
        keychain_.read(std::string(service), std::string(serversAccount));
    } catch (const platform::KeychainError& e) {
        if (e.locked()) {
            log().error(
                "the keyring is locked: the saved devices cannot be read until it is "
                "unlocked (log in again, or unlock it in the keyring manager)");
        }
    }
}

std::optional<std::vector<ServerConnection>> ConnectionStore::serversForReconcile() const {
    auto list = list_.loadIfReadable();
    if (!list) {
        return std::nullopt;
    }
    std::vector<ServerConnection> out;
    for (const auto& s : *list) {
        out.push_back(s.connection());
    }
    return out;
}

ServerConnection ConnectionStore::upsertServer(const std::optional<std::string>& id,
                                               const std::string& name, const std::string& host,
                                               const std::string& username,
                                               const std::string& password, bool allowInsecureTLS) {
    return upsertServer(id, name, host, username, password, allowInsecureTLS, std::nullopt);
}

ServerConnection ConnectionStore::upsertServer(const std::optional<std::string>& id,
                                               const std::string& name, const std::string& host,
                                               const std::string& username,
                                               const std::string& password, bool allowInsecureTLS,
                                               const std::optional<platform::TlsPin>& testedPin) {
    const bool pinning = allowInsecureTLS && testedPin;
    if (pinning && testedPin->endpoint != platform::HttpClient::endpointOf(host)) {
        throw std::invalid_argument("the tested certificate is of " + testedPin->endpoint +
                                    ", not of the device's host");
    }
    const StoredServer entry = translatingListFailures([&] {
        return list_.upsert({id ? *id : platform::randomUUIDString(), name, host, username,
                             password, allowInsecureTLS});
    });
    if (pinning) {
        DefaultsTlsPinStore(defaults_).replace(testedPin->endpoint, testedPin->pin);
    }
    return entry.connection();
}

void ConnectionStore::removeServer(const std::string& id) {
    std::optional<std::string> endpoint;
    translatingListFailures([&] {
        list_.change([&](std::vector<StoredServer>& list) {
            // The pin goes with the last saved device of its endpoint.
            std::set<std::string> kept, removed;
            for (const auto& s : list) {
                (s.id == id ? removed : kept).insert(platform::HttpClient::endpointOf(s.host));
            }
            for (const auto& e : removed) {
                if (!e.empty() && !kept.contains(e)) {
                    endpoint = e;
                }
            }
            std::erase_if(list, [&](const auto& s) { return s.id == id; });
            return true;
        });
    });
    try {
        defaults_.remove(mountKey(id));
    } catch (const std::exception& e) {
        log().error("mount flag of a removed device not cleared: " + std::string(e.what()));
    }
    if (endpoint) {
        try {
            DefaultsTlsPinStore(defaults_).remove(*endpoint);
        } catch (const std::exception& e) {
            log().error("certificate pin of a removed device not cleared: " +
                        std::string(e.what()));
        }
    }
}

bool ConnectionStore::mountEnabled(const std::string& id) const {
    return defaults_.getBool(mountKey(id)).value_or(false);
}

void ConnectionStore::setMountEnabled(const std::string& id, bool enabled) {
    try {
        defaults_.setBool(mountKey(id), enabled);
    } catch (const std::exception& e) {
        log().error("mount flag not saved: " + std::string(e.what()));
    }
}

void ConnectionStore::migrateLegacyCredentials() {
    std::optional<StoredServer> converted;
    translatingListFailures([&] {
        list_.change([&](std::vector<StoredServer>& list) {
            if (!list.empty()) {
                return false;
            }
            const auto data = readLegacy();
            if (!data) {
                return false;
            }
            LegacyCreds legacy;
            try {
                legacy = json::decodeText<LegacyCreds>(*data);
            } catch (const DecodingError&) {
                return false;  // not ours to repair: the legacy item stays untouched
            }
            converted = StoredServer{
                platform::randomUUIDString(),
                hostOf(legacy.host).value_or(std::string(SharedConfig::domainDisplayName)),
                legacy.host,
                legacy.username,
                legacy.password,
                legacy.allowInsecureTLS};
            list = {*converted};
            return true;
        });
    });
    if (!converted) {
        return;
    }

    // Only now is the legacy item redundant. Its removal may fail; the list is no longer empty,
    // so a later run stops before looking at it.
    try {
        keychain_.remove(std::string(service), std::string(legacyAccount));
    } catch (const platform::KeychainError& e) {
        log().error(std::string("legacy device item not removed: ") + e.what());
    }
    if (defaults_.getBool(std::string(kLegacyMountKey)).value_or(false)) {
        defaults_.setBool(mountKey(converted->id), true);
        defaults_.remove(std::string(kLegacyMountKey));
    }
}

}  // namespace tarnwick::kit
