// The Ed25519 check through OpenSSL's EVP one-shot verification.
#include "platform/Ed25519.h"

#include <memory>

#include "platform/OpenSSLLibrary.h"

namespace tarnwick::platform {

bool ed25519Verify(std::string_view publicKey, std::string_view message,
                   std::string_view signature) {
    if (publicKey.size() != ed25519PublicKeySize || signature.size() != ed25519SignatureSize) {
        return false;
    }
    const Libcrypto& crypto = libcrypto();
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        crypto.EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                           reinterpret_cast<const unsigned char*>(publicKey.data()),
                                           publicKey.size()),
        crypto.EVP_PKEY_free);
    if (!key) {
        return false;
    }
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(crypto.EVP_MD_CTX_new(),
                                                                    crypto.EVP_MD_CTX_free);
    if (!context ||
        crypto.EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
        return false;
    }
    return crypto.EVP_DigestVerify(
               context.get(), reinterpret_cast<const unsigned char*>(signature.data()),
               signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
               message.size()) == 1;
}

}  // namespace tarnwick::platform
