// The saved SMB shares over the shared keychain list scheme.
#include "app/smb/engine/SMBConnectionStore.h"

#include "platform/Files.h"

namespace tarnwick::app {
namespace {

// Keeps SMB shares as records in a keychain list and gives them out in two forms. Stored carries
// the password and is what the list holds; loading and upserting strip it on the way out, so only
// the credentials lookup returns a password. The methods go through the one list member and keep
// no records of their own. The conversions fill their structs by position, so the order of values
// must follow the order of the fields.
SMBConnection withoutPassword(const SMBConnectionStore::Stored& s) {
    return {s.id, s.name, s.host, s.port, s.shareName, s.username, s.domain};
}

}  // namespace

SMBConnection SMBConnection::fromJson(const kit::json::Json& j) {
    using kit::json::required;
    // The port stays 64-bit: a saved 70000 passes through unchanged and is refused only by the
    // SMBClient constructor.
    return {required<std::string>(j, "id"),        required<std::string>(j, "name"),
            required<std::string>(j, "host"),      required<std::int64_t>(j, "port"),
            required<std::string>(j, "shareName"), required<std::string>(j, "username"),
            required<std::string>(j, "domain")};
}

kit::json::Json SMBConnection::toJson() const {
    return {{"id", id},        {"name", name},           {"host", host},
            {"port", port},    {"shareName", shareName}, {"username", username},
            {"domain", domain}};
}

SMBConnectionStore::Stored SMBConnectionStore::Stored::fromJson(const kit::json::Json& j) {
    using kit::json::required;
    // Here the password comes before the domain, as Stored declares them. Both are strings, so
    // swapping them would still compile and would mix up the two values.
    return {required<std::string>(j, "id"),        required<std::string>(j, "name"),
            required<std::string>(j, "host"),      required<std::int64_t>(j, "port"),
            required<std::string>(j, "shareName"), required<std::string>(j, "username"),
            required<std::string>(j, "password"),  required<std::string>(j, "domain")};
}

kit::json::Json SMBConnectionStore::Stored::toJson() const {
    return {{"id", id},
            {"name", name},
            {"host", host},
            {"port", port},
            {"shareName", shareName},
            {"username", username},
            {"password", password},
            {"domain", domain}};
}

SMBConnectionStore& SMBConnectionStore::shared() {
    // Built on the first call; the language makes this initialisation run once even when threads
    // race for it.
    static SMBConnectionStore store(platform::sharedKeychain());
    return store;
}

SMBConnectionStore::SMBConnectionStore(platform::Keychain& keychain)
    : list_(KeychainListRecord(keychain, service, account, "SMBConnectionStore",
                               "Tarnwick SMB shares")) {}

std::vector<SMBConnection> SMBConnectionStore::load() const {
    std::vector<SMBConnection> out;
    for (const Stored& s : list_.loadOrEmpty()) {
        out.push_back(withoutPassword(s));
    }
    return out;
}

std::optional<SMBCredentials> SMBConnectionStore::credentials(const std::string& id) const {
    const auto s = list_.first(id);
    if (!s) {
        // exportFile turns this empty result into SMBError::notConfigured before it makes a
        // client.
        return std::nullopt;
    }
    return SMBCredentials{s->host, s->port, s->shareName, s->username, s->password, s->domain};
}

SMBConnection SMBConnectionStore::upsertShare(const std::optional<std::string>& id,
                                              const std::string& name, const std::string& host,
                                              std::int64_t port, const std::string& shareName,
                                              const std::string& username,
                                              const std::string& password,
                                              const std::string& domain) {
    // Without an id the share gets a fresh UUID, and the returned record is how the caller learns
    // it.
    return withoutPassword(list_.upsert({id ? *id : platform::randomUUIDString(), name, host, port,
                                         shareName, username, password, domain}));
}

void SMBConnectionStore::remove(const std::string& id) {
    list_.remove(id);
}

}  // namespace tarnwick::app
