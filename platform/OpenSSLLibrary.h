// OpenSSL's entry points that the platform calls, looked up in the system's libcrypto and libssl
// when first called, so that a launch maps neither (libcurl and libssh bring them when they load).
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "platform/SharedLibrary.h"

namespace tarnwick::platform {

// Each entry point as a member of the same name and type as the library's function.
#define TARNWICK_OPENSSL(name) decltype(&::name) name = library.resolve<decltype(&::name)>(#name)

struct Libcrypto {
    SharedLibrary library{{.file = "libcrypto.so.3", .description = "cryptography library"}};
    TARNWICK_OPENSSL(CRYPTO_free);
    TARNWICK_OPENSSL(EVP_Digest);
    TARNWICK_OPENSSL(EVP_DigestVerify);
    TARNWICK_OPENSSL(EVP_DigestVerifyInit);
    TARNWICK_OPENSSL(EVP_EncodeBlock);
    TARNWICK_OPENSSL(EVP_MD_CTX_free);
    TARNWICK_OPENSSL(EVP_MD_CTX_new);
    TARNWICK_OPENSSL(EVP_PKEY_free);
    TARNWICK_OPENSSL(EVP_PKEY_new_raw_public_key);
    TARNWICK_OPENSSL(EVP_sha256);
    TARNWICK_OPENSSL(PEM_read_X509);
    TARNWICK_OPENSSL(X509_STORE_CTX_get0_cert);
    TARNWICK_OPENSSL(X509_free);
    TARNWICK_OPENSSL(X509_get_X509_PUBKEY);
    TARNWICK_OPENSSL(i2d_X509_PUBKEY);
};

struct Libssl {
    SharedLibrary library{{.file = "libssl.so.3", .description = "TLS library"}};
    TARNWICK_OPENSSL(SSL_CTX_set_cert_verify_callback);
    TARNWICK_OPENSSL(SSL_get0_peer_certificate);
};

#undef TARNWICK_OPENSSL

// Loaded by the first caller; a failed load throws std::runtime_error naming the library, and is
// tried again by the next caller.
const Libcrypto& libcrypto();
const Libssl& libssl();

}  // namespace tarnwick::platform
