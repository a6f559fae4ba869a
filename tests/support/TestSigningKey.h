// Ed25519 signing keys made by a test, for documents a test signs itself (the update feed).
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace tarnwick::test {

class TestSigningKey {
public:
    // A fresh key pair; each one differs.
    TestSigningKey();
    ~TestSigningKey();
    TestSigningKey(const TestSigningKey&) = delete;
    TestSigningKey& operator=(const TestSigningKey&) = delete;

    // The raw 32-byte public key.
    std::string publicKey() const;
    // The 64-byte signature of the message.
    std::string sign(std::string_view message) const;

private:
    struct Key;
    std::unique_ptr<Key> key_;
};

}  // namespace tarnwick::test
