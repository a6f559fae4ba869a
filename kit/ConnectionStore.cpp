// Saved devices in the keychain, mount flags in the defaults, and the one-time conversion of the
// single-device layout.
#include "kit/ConnectionStore.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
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
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
    if (!url || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
                    CURLUE_OK) {
        return std::nullopt;
    }
    char* host = nullptr;
    if (curl_url_get(url.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK || host == nullptr) {
        return std::nullopt;
    }
    std::string out(host);
    curl_free(host);
    if (out.size() > 2 && out.front() == '[' && out.back() == ']') {
        out = out.substr(1, out.size() - 2);  // an IPv6 literal is named without its brackets
    }
    if (out.empty()) {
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
    : keychain_(keychain), defaults_(defaults) {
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

std::optional<std::string> ConnectionStore::readKeychain(std::string_view account) const {
    try {
        return keychain_.read(std::string(service), std::string(account));
    } catch (const platform::KeychainError& e) {
        throw keychainFailure(e);
    }
}

void ConnectionStore::writeKeychain(std::string_view account, const std::string& data) {
    try {
        keychain_.store(std::string(service), std::string(account), data, std::string(kItemLabel));
    } catch (const platform::KeychainError& e) {
        throw keychainFailure(e);
    }
}

std::vector<ConnectionStore::StoredServer> ConnectionStore::loadStoredForWrite() const {
    auto data = readKeychain(serversAccount);
    if (!data) {
        return {};
    }
    try {
        return json::decodeText<std::vector<StoredServer>>(*data);
    } catch (const DecodingError&) {
        throw UnifiDriveError::badResponse(kUnreadableList);
    }
}

std::optional<std::vector<ConnectionStore::StoredServer>> ConnectionStore::loadStored() const {
    try {
        return loadStoredForWrite();
    } catch (const UnifiDriveError&) {
        return std::nullopt;
    }
}

void ConnectionStore::writeStored(const std::vector<StoredServer>& list) {
    json::Json array = json::Json::array();
    for (const auto& s : list) {
        array.push_back(s.toJson());
    }
    writeKeychain(serversAccount, array.dump());  // dump throws for text that is not UTF-8
}

std::vector<ServerConnection> ConnectionStore::servers() const {
    std::vector<ServerConnection> out;
    for (const auto& s : loadStored().value_or(std::vector<StoredServer>{})) {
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
    auto list = loadStored().value_or(std::vector<StoredServer>{});
    auto it = std::find_if(list.begin(), list.end(), [&](const auto& s) { return s.id == id; });
    if (it == list.end()) {
        return std::nullopt;
    }
    return *it;
}

std::shared_ptr<UnifiDriveClient> ConnectionStore::makeClient(std::string_view serverID) const {
    auto s = storedServer(serverID);
    if (!s || !platform::HttpClient::absoluteUrl(s->host)) {
        return nullptr;
    }
    auto pins = s->allowInsecureTLS ? std::make_shared<DefaultsTlsPinStore>(defaults_) : nullptr;
    return std::make_shared<UnifiDriveClient>(s->host, s->username, s->password, "local",
                                              s->allowInsecureTLS, std::move(pins));
}

std::optional<std::vector<ServerConnection>> ConnectionStore::serversForReconcile() const {
    auto list = loadStored();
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
    std::lock_guard lock(writeMutex_);
    auto list = loadStoredForWrite();
    StoredServer entry{
        id ? *id : platform::randomUUIDString(), name, host, username, password, allowInsecureTLS};
    auto it =
        std::find_if(list.begin(), list.end(), [&](const auto& s) { return s.id == entry.id; });
    if (entry.password.empty() && it != list.end()) {
        entry.password = it->password;
    }
    if (it != list.end()) {
        *it = entry;
    } else {
        list.push_back(entry);
    }
    writeStored(list);
    return entry.connection();
}

void ConnectionStore::removeServer(const std::string& id) {
    std::lock_guard lock(writeMutex_);
    auto list = loadStoredForWrite();
    std::erase_if(list, [&](const auto& s) { return s.id == id; });
    writeStored(list);
    try {
        defaults_.remove(mountKey(id));
    } catch (const std::exception& e) {
        log().error("mount flag of a removed device not cleared: " + std::string(e.what()));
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
    std::lock_guard lock(writeMutex_);
    if (!loadStoredForWrite().empty()) {
        return;
    }
    auto data = readKeychain(legacyAccount);
    if (!data) {
        return;
    }
    LegacyCreds legacy;
    try {
        legacy = json::decodeText<LegacyCreds>(*data);
    } catch (const DecodingError&) {
        return;  // not ours to repair: the legacy item stays untouched
    }
    StoredServer entry{platform::randomUUIDString(),
                       hostOf(legacy.host).value_or(std::string(SharedConfig::domainDisplayName)),
                       legacy.host,
                       legacy.username,
                       legacy.password,
                       legacy.allowInsecureTLS};
    writeStored({entry});

    // Only now is the legacy item redundant. Its removal may fail; the list is no longer empty,
    // so a later run stops before looking at it.
    try {
        keychain_.remove(std::string(service), std::string(legacyAccount));
    } catch (const platform::KeychainError& e) {
        log().error(std::string("legacy device item not removed: ") + e.what());
    }
    if (defaults_.getBool(std::string(kLegacyMountKey)).value_or(false)) {
        defaults_.setBool(mountKey(entry.id), true);
        defaults_.remove(std::string(kLegacyMountKey));
    }
}

}  // namespace tarnwick::kit
