// The saved SFTP servers, passwords included, in one keychain item. Every call reads the item
// afresh; safe to call from any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/sftp/engine/SFTPCredentials.h"
#include "kit/KeychainListRecord.h"
#include "platform/Identity.h"

namespace tarnwick::app {

// A saved server without its password.
struct SFTPConnection {
    std::string id;
    std::string name;
    std::string host;
    std::int64_t port = 22;
    std::string username;
    std::string startPath;

    // JSON with keys equal to the field names, each one required when decoding.
    static SFTPConnection fromJson(const kit::json::Json& j);
    kit::json::Json toJson() const;

    friend bool operator==(const SFTPConnection&, const SFTPConnection&) = default;
};

class SFTPConnectionStore {
public:
    static constexpr const char* service = platform::identity::sftpService;
    static constexpr const char* account = "servers";

    // One element of the keychain document.
    struct Stored {
        std::string id, name, host;
        std::int64_t port = 0;
        std::string username, password, startPath;

        static Stored fromJson(const kit::json::Json& j);
        kit::json::Json toJson() const;
    };

    // On the process's keychain.
    static SFTPConnectionStore& shared();
    // On the given keychain, which must outlive the store.
    explicit SFTPConnectionStore(platform::Keychain& keychain);

    // The saved servers in order; empty when the item is absent, unreadable or undecodable.
    std::vector<SFTPConnection> load() const;
    // The first server with the id; none when there is none or the item cannot be read.
    std::optional<SFTPCredentials> credentials(const std::string& id) const;
    // Inserts or replaces a server; a blank password keeps the stored one. Throws
    // KeychainStoreError ("keychain: …") and writes nothing when the item cannot be read, its
    // document does not decode, or the write fails.
    SFTPConnection upsertServer(const std::optional<std::string>& id, const std::string& name,
                                const std::string& host, std::int64_t port,
                                const std::string& username, const std::string& password,
                                const std::string& startPath);
    // Removes every server with the id; never reports, and changes nothing when the item cannot
    // be read or decoded.
    void remove(const std::string& id);

private:
    KeychainRecordList<Stored> list_;
};

}  // namespace tarnwick::app
