// The keychain scheme that the saved devices, SFTP servers and SMB shares and the notification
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
    KeychainStoreError(std::string domain, int code, const std::string& message,
                       std::string keychainText = {}, std::optional<std::string> setAsideAs = {})
        : std::runtime_error("keychain: " + message),
          domain_(std::move(domain)),
          code_(code),
          keychainText_(std::move(keychainText)),
          setAsideAs_(std::move(setAsideAs)) {}
    const std::string& domain() const { return domain_; }
    int code() const { return code_; }
    // Whether the stored document did not decode (the keychain itself answered).
    bool undecodable() const { return keychainText_.empty(); }
    // The keychain's own text of its failure (platform::KeychainError::what(), never empty);
    // empty when the document did not decode.
    const std::string& keychainText() const { return keychainText_; }
    // The account an undecodable document was moved to, when it was.
    const std::optional<std::string>& setAsideAs() const { return setAsideAs_; }

private:
    std::string domain_;
    int code_;
    std::string keychainText_;
    std::optional<std::string> setAsideAs_;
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
    // Moves `data`, the item's document that did not decode, to an account of the same service
    // named account + ".unreadable." + the UTC time ("servers.unreadable.20261222T013005Z", "-2"
    // and on when that name is taken), and removes the item unless it changed meanwhile, so that
    // the next save starts a new list and the old data stays for recovery. Logs the move. Returns
    // the new account, or none (logged) when the keychain refused a step and the item stays.
    std::optional<std::string> setAside(const std::string& data) const;

private:
    platform::Keychain& keychain_;
    std::string service_;
    std::string account_;
    std::string domain_;
    std::string label_;
};

// What a change does with a stored document that does not decode. Either way it is never written
// over and the change fails; with setAside it is moved aside first (KeychainListRecord::setAside),
// so that the next change starts a new list.
enum class UndecodableList { setAside, keep };

// A JSON array of records kept in one keychain item. Stored provides `id`, `password`,
// `static Stored fromJson(const Json&)` (strict: a missing or mistyped key fails) and
// `Json toJson() const`. Changes run under a lock, so that two threads of the process never
// interleave their read-modify-write.
template <class Stored>
class KeychainRecordList {
public:
    explicit KeychainRecordList(KeychainListRecord record,
                                UndecodableList undecodable = UndecodableList::setAside)
        : record_(std::move(record)), undecodable_(undecodable) {}

    const KeychainListRecord& record() const { return record_; }

    // For readers that must tell a failure apart: an absent item is an empty list; a failed read
    // or an undecodable document is none.
    std::optional<std::vector<Stored>> loadIfReadable() const {
        try {
            const std::optional<std::string> data = record_.readData();
            if (!data) {
                return std::vector<Stored>{};
            }
            return kit::json::decodeText<std::vector<Stored>>(*data);
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }

    // For readers: an absent item, a failed read and an undecodable document all read as empty.
    std::vector<Stored> loadOrEmpty() const {
        return loadIfReadable().value_or(std::vector<Stored>{});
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
        change([&](std::vector<Stored>& list) {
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
            return true;
        });
        return record;
    }

    // Drops every record with the id and writes the rest. Throws as upsert does, and then
    // changes nothing.
    void removeAll(const std::string& id) {
        change([&](std::vector<Stored>& list) {
            std::erase_if(list, [&](const Stored& s) { return s.id == id; });
            return true;
        });
    }

    // The same, reporting nothing.
    void remove(const std::string& id) noexcept {
        try {
            removeAll(id);
        } catch (...) {
        }
    }

    // One read-modify-write under the lock: `edit(list)` gets the stored list (empty when there
    // is no item) and returns whether to write it back. Throws KeychainStoreError when the list
    // cannot be read or decoded (`edit` is not called then) or the write fails, and whatever
    // `edit` throws (nothing is written then).
    template <class Edit>
    void change(Edit&& edit) {
        std::lock_guard lock(mutex_);
        std::vector<Stored> list = loadForChange();
        if (edit(list)) {
            write(list);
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
            const std::string reason =
                "the saved list cannot be read (" + e.path() + ": " + e.problem() + "), so ";
            if (undecodable_ == UndecodableList::setAside) {
                if (auto aside = record_.setAside(*data)) {
                    throw KeychainStoreError(record_.domain(), 0,
                                             reason + "it was set aside as \"" + *aside +
                                                 "\" and the next save starts a new list",
                                             {}, aside);
                }
            }
            throw KeychainStoreError(record_.domain(), 0, reason + "it was left unchanged");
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
    UndecodableList undecodable_;
    std::mutex mutex_;
};

}  // namespace tarnwick::app
