// Ed25519 signature checks (RFC 8032) over raw 32-byte public keys, through OpenSSL; no other file
// reaches the library for signatures.
#pragma once

#include <cstddef>
#include <string_view>

namespace tarnwick::platform {

inline constexpr std::size_t ed25519PublicKeySize = 32;
inline constexpr std::size_t ed25519SignatureSize = 64;

// Whether `signature` (64 bytes) is a valid signature of exactly the bytes of `message` by the
// key `publicKey` (32 raw bytes). A key or signature of another length, or one the library
// refuses, gives false; nothing throws.
bool ed25519Verify(std::string_view publicKey, std::string_view message,
                   std::string_view signature);

}  // namespace tarnwick::platform
