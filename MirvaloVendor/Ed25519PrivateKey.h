#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "MirvaloProtocol/Error.h"

struct evp_pkey_st;

namespace mirvalo {

// A failure of the cryptographic library: a malformed raw key, or an operation it refused.
class CryptoError : public Error {
public:
    using Error::Error;
};

// An Ed25519 signing key (RFC 8032) held by the cryptographic library. Immutable: copies
// share the key, and any thread may sign with it.
class Ed25519PrivateKey {
public:
    static constexpr std::size_t rawSize = 32;
    static constexpr std::size_t publicKeySize = 32;
    static constexpr std::size_t signatureSize = 64;

    // A new key from the system's random source.
    static Ed25519PrivateKey generate();
    // The key for a raw 32-byte private key (the RFC 8032 seed). Fails with CryptoError for
    // any other length.
    static Ed25519PrivateKey fromRaw(std::span<const std::uint8_t> raw);

    // The 32 raw private-key bytes.
    std::vector<std::uint8_t> rawRepresentation() const;
    // The 32-byte encoded public key.
    const std::array<std::uint8_t, publicKeySize>& publicKey() const noexcept { return publicKey_; }
    // The 64-byte signature of exactly these bytes. Fails with CryptoError.
    std::vector<std::uint8_t> sign(std::span<const std::uint8_t> message) const;

private:
    explicit Ed25519PrivateKey(evp_pkey_st* key);

    std::shared_ptr<evp_pkey_st> key_;
    std::array<std::uint8_t, publicKeySize> publicKey_{};
};

} // namespace mirvalo
