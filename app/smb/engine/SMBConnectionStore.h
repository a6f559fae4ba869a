// The saved SMB shares, passwords included, in one keychain item. Every call reads the item
// afresh; safe to call from any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/smb/engine/SMBCredentials.h"
#include "kit/KeychainListRecord.h"
#include "platform/Identity.h"

namespace tarnwick::app {

// A saved share without its password.
struct SMBConnection {
    std::string id;
    std::string name;
    std::string host;
    std::int64_t port = 445;
    std::string shareName;
    std::string username;
    std::string domain;

    // JSON with keys equal to the field names, each one required when decoding.
    static SMBConnection fromJson(const kit::json::Json& j);
    kit::json::Json toJson() const;

    friend bool operator==(const SMBConnection&, const SMBConnection&) = default;
};

class SMBConnectionStore {
public:
    static constexpr const char* service = platform::identity::smbService;
    static constexpr const char* account = "shares";

    // One element of the keychain document.
    struct Stored {
        std::string id, name, host;
        std::int64_t port = 0;
        std::string shareName, username, password, domain;

        static Stored fromJson(const kit::json::Json& j);
        kit::json::Json toJson() const;
    };

    // On the process's keychain.
    static SMBConnectionStore& shared();
    // On the given keychain, which must outlive the store.
    explicit SMBConnectionStore(platform::Keychain& keychain);

    // The saved shares in order; empty when the item is absent, unreadable or undecodable.
    std::vector<SMBConnection> load() const;
    // The first share with the id; none when there is none or the item cannot be read.
    std::optional<SMBCredentials> credentials(const std::string& id) const;
    // Inserts or replaces a share; a blank password keeps the stored one. Throws
    // KeychainStoreError ("keychain: …") and writes nothing when the item cannot be read, its
    // document does not decode, or the write fails.
    SMBConnection upsertShare(const std::optional<std::string>& id, const std::string& name,
                              const std::string& host, std::int64_t port,
                              const std::string& shareName, const std::string& username,
                              const std::string& password, const std::string& domain);
    // Removes every share with the id; never reports, and changes nothing when the item cannot
    // be read or decoded.
    void remove(const std::string& id);

private:
    KeychainRecordList<Stored> list_;
};

}  // namespace tarnwick::app
