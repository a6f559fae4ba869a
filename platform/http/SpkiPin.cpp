// The public-key fingerprint that pins a device's certificate.
#include "platform/http/SpkiPin.h"

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <vector>

#include "platform/OpenSSLLibrary.h"

namespace tarnwick::platform {

std::string spkiPin(const x509_st* certificate) {
    const Libcrypto& crypto = libcrypto();
    X509_PUBKEY* key = crypto.X509_get_X509_PUBKEY(certificate);
    if (key == nullptr) {
        throw std::runtime_error("certificate without a public key");
    }
    unsigned char* der = nullptr;
    const int len = crypto.i2d_X509_PUBKEY(key, &der);
    if (len <= 0) {
        throw std::runtime_error("cannot encode the certificate's public key");
    }
    std::unique_ptr<unsigned char, void (*)(unsigned char*)> owned(
        der, [](unsigned char* p) { libcrypto().CRYPTO_free(p, __FILE__, __LINE__); });
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLen = 0;
    if (crypto.EVP_Digest(der, static_cast<size_t>(len), digest, &digestLen, crypto.EVP_sha256(),
                          nullptr) != 1) {
        throw std::runtime_error("SHA-256 of the public key failed");
    }
    std::vector<unsigned char> b64(4 * ((digestLen + 2) / 3) + 1);
    const int b64Len = crypto.EVP_EncodeBlock(b64.data(), digest, static_cast<int>(digestLen));
    return "sha256//" +
           std::string(reinterpret_cast<const char*>(b64.data()), static_cast<size_t>(b64Len));
}

std::string spkiPinOfPemFile(const std::filesystem::path& pemFile) {
    std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(pemFile.c_str(), "rb"), &std::fclose);
    if (!f) {
        throw std::runtime_error("cannot open certificate " + pemFile.string());
    }
    const Libcrypto& crypto = libcrypto();
    std::unique_ptr<X509, void (*)(X509*)> cert(
        crypto.PEM_read_X509(f.get(), nullptr, nullptr, nullptr), crypto.X509_free);
    if (!cert) {
        throw std::runtime_error("no certificate in " + pemFile.string());
    }
    return spkiPin(cert.get());
}

}  // namespace tarnwick::platform
