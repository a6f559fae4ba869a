// The keychain item of one credential store, and the error text of its failures.
#include "kit/KeychainListRecord.h"

namespace tarnwick::app {
namespace {

std::string reasonOf(const platform::KeychainError& e) {
    return e.hasMessage() ? std::string(e.what()) : "OSStatus " + std::to_string(e.code());
}

}  // namespace

KeychainListRecord::KeychainListRecord(platform::Keychain& keychain, std::string service,
                                       std::string account, std::string domain, std::string label)
    : keychain_(keychain),
      service_(std::move(service)),
      account_(std::move(account)),
      domain_(std::move(domain)),
      label_(std::move(label)) {}

std::optional<std::string> KeychainListRecord::readData() const {
    try {
        return keychain_.read(service_, account_);
    } catch (const platform::KeychainError& e) {
        throw KeychainStoreError(domain_, e.code(), reasonOf(e));
    }
}

void KeychainListRecord::writeData(const std::string& data) const {
    try {
        keychain_.store(service_, account_, data, label_);
    } catch (const platform::KeychainError& e) {
        throw KeychainStoreError(domain_, e.code(), reasonOf(e));
    }
}

}  // namespace tarnwick::app
