// OpenSSL's entry points that the platform calls, looked up in the system's libcrypto and libssl
// when first called, so that a launch maps neither (libcurl and libssh bring them when they load).
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "platform/SharedLibrary.h"

namespace tarnwick::platform {

struct Libcrypto {
    SharedLibrary library{{.file = "libcrypto.so.3", .description = "cryptography library"}};
    TARNWICK_ENTRY_POINT(CRYPTO_free);
    TARNWICK_ENTRY_POINT(EVP_Digest);
    TARNWICK_ENTRY_POINT(EVP_DigestVerify);
    TARNWICK_ENTRY_POINT(EVP_DigestVerifyInit);
    TARNWICK_ENTRY_POINT(EVP_EncodeBlock);
    TARNWICK_ENTRY_POINT(EVP_MD_CTX_free);
    TARNWICK_ENTRY_POINT(EVP_MD_CTX_new);
    TARNWICK_ENTRY_POINT(EVP_PKEY_free);
    TARNWICK_ENTRY_POINT(EVP_PKEY_new_raw_public_key);
    TARNWICK_ENTRY_POINT(EVP_sha256);
    TARNWICK_ENTRY_POINT(PEM_read_X509);
    TARNWICK_ENTRY_POINT(X509_STORE_CTX_get0_cert);
    TARNWICK_ENTRY_POINT(X509_free);
    TARNWICK_ENTRY_POINT(X509_get_X509_PUBKEY);
    TARNWICK_ENTRY_POINT(i2d_X509_PUBKEY);
};

struct Libssl {
    SharedLibrary library{{.file = "libssl.so.3", .description = "TLS library"}};
    TARNWICK_ENTRY_POINT(SSL_CTX_set_cert_verify_callback);
    TARNWICK_ENTRY_POINT(SSL_get0_peer_certificate);
};

// Loaded by the first caller; a failed load throws std::runtime_error naming the library, and is
// tried again by the next caller.
const Libcrypto& libcrypto();
const Libssl& libssl();

}  // namespace tarnwick::platform
