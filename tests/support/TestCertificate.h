// Self-signed TLS certificates made by a test, for HTTPS peers on loopback.
#pragma once

#include <filesystem>
#include <string>

namespace tarnwick::test {

struct TestCertificate {
    std::filesystem::path certFile;  // PEM certificate
    std::filesystem::path keyFile;   // PEM private key
};

// Makes a fresh key and a self-signed certificate for 127.0.0.1, ::1 and localhost, written as
// <folder>/<stem>.crt and <folder>/<stem>.key. Each call makes a new key.
TestCertificate makeTestCertificate(const std::filesystem::path& folder,
                                    const std::string& stem = "server");

}  // namespace tarnwick::test
