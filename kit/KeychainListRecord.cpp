// The keychain item of one credential store, the error text of its failures, and the move aside
// of a document that does not decode.
#include "kit/KeychainListRecord.h"

#include <ctime>

#include "platform/Identity.h"
#include "platform/Log.h"

namespace tarnwick::app {
namespace {

std::string reasonOf(const platform::KeychainError& e) {
    return e.hasMessage() ? std::string(e.what()) : "OSStatus " + std::to_string(e.code());
}

const platform::Logger& log() {
    static const platform::Logger logger(platform::identity::application, "keychain");
    return logger;
}

// Now in UTC as "yyyyMMddTHHmmssZ".
std::string utcStamp() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char text[32];
    const std::size_t n = std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &utc);
    return std::string(text, n);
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
        throw KeychainStoreError(domain_, e.code(), reasonOf(e), e.what());
    }
}

void KeychainListRecord::writeData(const std::string& data) const {
    try {
        keychain_.store(service_, account_, data, label_);
    } catch (const platform::KeychainError& e) {
        throw KeychainStoreError(domain_, e.code(), reasonOf(e), e.what());
    }
}

std::optional<std::string> KeychainListRecord::setAside(const std::string& data) const {
    try {
        const std::string stem = account_ + ".unreadable." + utcStamp();
        std::string aside = stem;
        for (int n = 2; keychain_.read(service_, aside); ++n) {
            aside = stem + "-" + std::to_string(n);
        }
        keychain_.store(service_, aside, data, label_ + " (unreadable)");
        // A save by another process meanwhile wrote a list that does decode: that one stays.
        if (keychain_.read(service_, account_) == data) {
            keychain_.remove(service_, account_);
        }
        log().error(domain_ + ": the saved list in " + service_ + "/" + account_ +
                    " does not decode; it was set aside as " + aside +
                    " and the next save starts a new list");
        return aside;
    } catch (const platform::KeychainError& e) {
        log().error(domain_ + ": the saved list in " + service_ + "/" + account_ +
                    " does not decode and could not be set aside: " + reasonOf(e));
        return std::nullopt;
    }
}

}  // namespace tarnwick::app
