// The keychain scheme that the saved SFTP servers, the saved SMB shares and the notification
// settings share: one item per store, its data the store's whole JSON document, replaced in one
// step. A read that fails is told apart from an absent item, so that no passing keychain failure
// and no undecodable document ever turns into an empty list that the next save writes over.
#pragma once

#include <algorithm>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "kit/JsonStrict.h"
#include "platform/Keychain.h"

namespace tarnwick::app {

// A failed keychain step of a credential store. what() is "keychain: " and the reason; domain()
// names the store, code() is the keychain's status (0 for a document that does not decode).
class KeychainStoreError : public std::runtime_error {
public:
    KeychainStoreError(std::string domain, int code, const std::string& message)
        : std::runtime_error("keychain: " + message), domain_(std::move(domain)), code_(code) {}
    const std::string& domain() const { return domain_; }
    int code() const { return code_; }

private:
    std::string domain_;
    int code_;
};

class KeychainListRecord {
public:
    KeychainListRecord(platform::Keychain& keychain, std::string service, std::string account,
                       std::string domain, std::string label);

    const std::string& service() const { return service_; }
    const std::string& account() const { return account_; }
    const std::string& domain() const { return domain_; }

    // The item's data, or none when there is no item. Throws KeychainStoreError when the keychain
    // itself fails.
    std::optional<std::string> readData() const;
    // Creates or replaces the item in one step. Throws KeychainStoreError.
    void writeData(const std::string& data) const;

private:
    platform::Keychain& keychain_;
    std::string service_;
    std::string account_;
    std::string domain_;
    std::string label_;
};

// A JSON array of records kept in one keychain item. Stored provides `id`, `password`,
// `static Stored fromJson(const Json&)` (strict: a missing or mistyped key fails) and
// `Json toJson() const`. Changes run under a lock, so that two threads of the process never
// interleave their read-modify-write.
template <class Stored>
class KeychainRecordList {
public:
    explicit KeychainRecordList(KeychainListRecord record) : record_(std::move(record)) {}

    const KeychainListRecord& record() const { return record_; }

    // For readers: an absent item, a failed read and an undecodable document all read as empty.
    std::vector<Stored> loadOrEmpty() const {
        try {
            return loadForChange();
        } catch (const std::exception&) {
            return {};
        }
    }

    // The FIRST record with the id, or none (also when the list cannot be read).
    std::optional<Stored> first(const std::string& id) const {
        for (Stored& s : loadOrEmpty()) {
            if (s.id == id) {
                return std::move(s);
            }
        }
        return std::nullopt;
    }

    // Inserts or replaces (the first record with the same id, in place) and writes the list. An
    // empty password keeps the one stored for the id. Throws KeychainStoreError when the list
    // cannot be read or decoded (nothing is written then) or the write fails.
    Stored upsert(Stored record) {
        std::lock_guard lock(mutex_);
        std::vector<Stored> list = loadForChange();
        auto it = std::find_if(list.begin(), list.end(),
                               [&](const Stored& s) { return s.id == record.id; });
        if (record.password.empty()) {
            record.password = it != list.end() ? it->password : std::string();
        }
        if (it != list.end()) {
            *it = record;
        } else {
            list.push_back(record);
        }
        write(list);
        return record;
    }

    // Drops every record with the id and writes the rest. Reports nothing; when the list cannot
    // be read or decoded it changes nothing at all.
    void remove(const std::string& id) noexcept {
        std::lock_guard lock(mutex_);
        try {
            std::vector<Stored> list = loadForChange();
            std::erase_if(list, [&](const Stored& s) { return s.id == id; });
            write(list);
        } catch (...) {
        }
    }

private:
    std::vector<Stored> loadForChange() const {
        const std::optional<std::string> data = record_.readData();
        if (!data) {
            return {};
        }
        try {
            return kit::json::decodeText<std::vector<Stored>>(*data);
        } catch (const kit::DecodingError& e) {
            throw KeychainStoreError(record_.domain(), 0,
                                     "the saved list cannot be read (" + e.path() + ": " +
                                         e.problem() + "), so it was left unchanged");
        }
    }

    void write(const std::vector<Stored>& list) const {
        kit::json::Json array = kit::json::Json::array();
        for (const Stored& s : list) {
            array.push_back(s.toJson());
        }
        record_.writeData(array.dump());
    }

    KeychainListRecord record_;
    std::mutex mutex_;
};

}  // namespace tarnwick::app
