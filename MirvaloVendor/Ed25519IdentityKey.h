#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "MirvaloVendor/Ed25519PrivateKey.h"

namespace mirvalo {

// The device's own Ed25519 identity key. It carries no identifier.
class Ed25519IdentityKey {
public:
    // A new random key.
    Ed25519IdentityKey();
    // The key for a raw 32-byte private key. Fails with CryptoError for any other length.
    explicit Ed25519IdentityKey(std::span<const std::uint8_t> rawRepresentation);

    const Ed25519PrivateKey& privateKey() const noexcept { return privateKey_; }

    // The 32 raw private-key bytes.
    std::vector<std::uint8_t> rawRepresentation() const { return privateKey_.rawRepresentation(); }
    // Standard base64 of the 32-byte public key.
    std::string publicKeyBase64() const;
    // The raw 64-byte signature of exactly these bytes. Fails with CryptoError.
    std::vector<std::uint8_t> sign(std::span<const std::uint8_t> message) const { return privateKey_.sign(message); }

private:
    Ed25519PrivateKey privateKey_;
};

} // namespace mirvalo
