// The public-key fingerprint that pins a device's certificate.
#pragma once

#include <filesystem>
#include <string>

struct x509_st;

namespace tarnwick::platform {

// "sha256//" + Base64(SHA-256(DER SubjectPublicKeyInfo)) of the certificate.
std::string spkiPin(const x509_st* certificate);
// The same for the first certificate of a PEM file; throws std::runtime_error when unreadable.
std::string spkiPinOfPemFile(const std::filesystem::path& pemFile);

}  // namespace tarnwick::platform
