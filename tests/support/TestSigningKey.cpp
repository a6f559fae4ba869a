// Test signing keys through OpenSSL.
#include "tests/support/TestSigningKey.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace tarnwick::test {

struct TestSigningKey::Key {
    EVP_PKEY* pkey = nullptr;
    ~Key() { EVP_PKEY_free(pkey); }
};

TestSigningKey::TestSigningKey() : key_(std::make_unique<Key>()) {
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    const bool made = context != nullptr && EVP_PKEY_keygen_init(context) == 1 &&
                      EVP_PKEY_keygen(context, &key_->pkey) == 1;
    EVP_PKEY_CTX_free(context);
    if (!made) {
        throw std::runtime_error("no Ed25519 key could be made");
    }
}

TestSigningKey::~TestSigningKey() = default;

std::string TestSigningKey::publicKey() const {
    std::string raw(32, '\0');
    std::size_t length = raw.size();
    if (EVP_PKEY_get_raw_public_key(key_->pkey, reinterpret_cast<unsigned char*>(raw.data()),
                                    &length) != 1) {
        throw std::runtime_error("the public key could not be read");
    }
    raw.resize(length);
    return raw;
}

std::string TestSigningKey::sign(std::string_view message) const {
    std::string signature(64, '\0');
    std::size_t length = signature.size();
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    const bool signedIt =
        context != nullptr &&
        EVP_DigestSignInit(context, nullptr, nullptr, nullptr, key_->pkey) == 1 &&
        EVP_DigestSign(context, reinterpret_cast<unsigned char*>(signature.data()), &length,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
    EVP_MD_CTX_free(context);
    if (!signedIt) {
        throw std::runtime_error("the message could not be signed");
    }
    signature.resize(length);
    return signature;
}

}  // namespace tarnwick::test
