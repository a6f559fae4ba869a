// The process-wide keychain and the keychain's error type.
#include "platform/Keychain.h"

#include <mutex>
#include <vector>

#include "platform/SecretServiceKeychain.h"

namespace tarnwick::platform {

namespace {

std::string errorText(int code, const std::string& message) {
    return message.empty() ? "error " + std::to_string(code) : message;
}

struct SharedKeychainSlot {
    std::mutex mutex;
    std::shared_ptr<Keychain> current;
    // Every keychain ever installed, so that references returned by sharedKeychain() stay valid.
    std::vector<std::shared_ptr<Keychain>> retired;
};

SharedKeychainSlot& slot() {
    static SharedKeychainSlot s;
    return s;
}

}  // namespace

KeychainError::KeychainError(int code, std::string message)
    : std::runtime_error(errorText(code, message)), code_(code), hasMessage_(!message.empty()) {}

Keychain& sharedKeychain() {
    auto& s = slot();
    std::lock_guard lock(s.mutex);
    if (!s.current) {
        s.current = std::make_shared<SecretServiceKeychain>();
    }
    return *s.current;
}

void setSharedKeychain(std::shared_ptr<Keychain> keychain) {
    auto& s = slot();
    std::lock_guard lock(s.mutex);
    if (s.current) {
        s.retired.push_back(std::move(s.current));
    }
    s.current = std::move(keychain);
}

}  // namespace tarnwick::platform
