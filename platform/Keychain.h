// The generic-password store that every credential store builds on: one item per (service,
// account), holding one text, replaced in a single step.
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace tarnwick::platform {

// A failure of the keychain itself (not "not found"). what() is the Secret Service's message,
// or "error <code>" when it has none; code() is the GError code (or another nonzero code).
class KeychainError : public std::runtime_error {
public:
    // The code of a keyring that is locked: its items cannot be read until it is unlocked.
    static constexpr int lockedCode = -2;

    KeychainError(int code, std::string message);
    int code() const { return code_; }
    bool locked() const { return code_ == lockedCode; }
    bool hasMessage() const { return hasMessage_; }

private:
    int code_;
    bool hasMessage_;
};

class Keychain {
public:
    virtual ~Keychain() = default;
    // The item's data, or std::nullopt when no such item exists. Throws KeychainError.
    virtual std::optional<std::string> read(const std::string& service,
                                            const std::string& account) = 0;
    // Creates or replaces the item in one step (never delete-then-add). Throws KeychainError.
    virtual void store(const std::string& service, const std::string& account,
                       const std::string& data, const std::string& label) = 0;
    // Removes the item; returns false when there was none. Throws KeychainError.
    virtual bool remove(const std::string& service, const std::string& account) = 0;
};

// The process's keychain: the Secret Service one (overridable for tests via setSharedKeychain).
// A keychain replaced by setSharedKeychain stays alive until the process ends, so a reference
// handed out earlier never dangles.
Keychain& sharedKeychain();
void setSharedKeychain(std::shared_ptr<Keychain>);

}  // namespace tarnwick::platform
