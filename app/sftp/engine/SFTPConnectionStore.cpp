// The saved SFTP servers over the shared keychain list scheme.
#include "app/sftp/engine/SFTPConnectionStore.h"

#include "platform/Files.h"

namespace tarnwick::app {
namespace {

// The fields are matched by position, and password is skipped between username and startPath.
// Swapping two neighbouring strings would still compile and mix up their values.
SFTPConnection withoutPassword(const SFTPConnectionStore::Stored& s) {
    return {s.id, s.name, s.host, s.port, s.username, s.startPath};
}

}  // namespace

SFTPConnection SFTPConnection::fromJson(const kit::json::Json& j) {
    using kit::json::required;
    return {required<std::string>(j, "id"),       required<std::string>(j, "name"),
            required<std::string>(j, "host"),     required<std::int64_t>(j, "port"),
            required<std::string>(j, "username"), required<std::string>(j, "startPath")};
}

kit::json::Json SFTPConnection::toJson() const {
    return {{"id", id},     {"name", name},         {"host", host},
            {"port", port}, {"username", username}, {"startPath", startPath}};
}

SFTPConnectionStore::Stored SFTPConnectionStore::Stored::fromJson(const kit::json::Json& j) {
    using kit::json::required;
    // The order follows Stored's declaration, where password comes before startPath.
    return {required<std::string>(j, "id"),       required<std::string>(j, "name"),
            required<std::string>(j, "host"),     required<std::int64_t>(j, "port"),
            required<std::string>(j, "username"), required<std::string>(j, "password"),
            required<std::string>(j, "startPath")};
}

kit::json::Json SFTPConnectionStore::Stored::toJson() const {
    // This form carries the password, unlike SFTPConnection::toJson. Its keys must match those
    // fromJson requires, or saved documents stop decoding.
    return {{"id", id},
            {"name", name},
            {"host", host},
            {"port", port},
            {"username", username},
            {"password", password},
            {"startPath", startPath}};
}

SFTPConnectionStore& SFTPConnectionStore::shared() {
    // Built on the first call; the language makes that initialisation thread-safe.
    static SFTPConnectionStore store(platform::sharedKeychain());
    return store;
}

// Service and account are fixed, so two stores on one keychain share the same item.
SFTPConnectionStore::SFTPConnectionStore(platform::Keychain& keychain)
    : list_(KeychainListRecord(keychain, service, account, "SFTPConnectionStore",
                               "Tarnwick SFTP servers")) {}

std::vector<SFTPConnection> SFTPConnectionStore::load() const {
    std::vector<SFTPConnection> out;
    for (const Stored& s : list_.loadOrEmpty()) {
        out.push_back(withoutPassword(s));
    }
    return out;
}

std::optional<SFTPCredentials> SFTPConnectionStore::credentials(const std::string& id) const {
    // A missing server and an unreadable item both give none, which exportFile reports as
    // notConfigured before connecting.
    const auto s = list_.first(id);
    if (!s) {
        return std::nullopt;
    }
    // The port passes through unchecked: a saved 70000 arrives here intact, and
    // SFTPSession::connect refuses it before narrowing.
    return SFTPCredentials{s->host, s->port, s->username, s->password, s->startPath};
}

SFTPConnection SFTPConnectionStore::upsertServer(const std::optional<std::string>& id,
                                                 const std::string& name, const std::string& host,
                                                 std::int64_t port, const std::string& username,
                                                 const std::string& password,
                                                 const std::string& startPath) {
    // Without an id a fresh UUID is used, so a new server is added; an id that is present but
    // empty is used as it stands. The result is built from what the list returns, not from the
    // arguments, and leaves the password out.
    return withoutPassword(list_.upsert({id ? *id : platform::randomUUIDString(), name, host, port,
                                         username, password, startPath}));
}

void SFTPConnectionStore::remove(const std::string& id) {
    // Later credentials calls find nothing for this id, while a session already open keeps its own
    // link and goes on.
    list_.remove(id);
}

}  // namespace tarnwick::app
