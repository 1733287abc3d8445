#pragma once

// Ed25519 through OpenSSL, for signing the fixtures of the signature tests.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "MirvaloProtocol/SignatureAlgorithm.h"

namespace mirvalo::testing {

// A key pair made from a fixed 32-byte seed, so fixtures are the same on every run.
class TestSigner {
public:
    explicit TestSigner(std::uint8_t seedByte);
    ~TestSigner();
    TestSigner(const TestSigner&) = delete;
    TestSigner& operator=(const TestSigner&) = delete;

    std::vector<std::uint8_t> sign(std::string_view message) const;
    std::string signBase64(std::string_view message) const;
    const std::vector<std::uint8_t>& publicKey() const { return publicKey_; }
    std::string publicKeyBase64() const;

private:
    void* key_; // EVP_PKEY
    std::vector<std::uint8_t> publicKey_;
};

// The Ed25519 check over raw 32-byte public keys and 64-byte signatures.
class OpenSSLEd25519 : public SignatureAlgorithm {
public:
    bool verify(std::span<const std::uint8_t> signature, std::span<const std::uint8_t> message,
                std::span<const std::uint8_t> publicKey) const override;
};

} // namespace mirvalo::testing
