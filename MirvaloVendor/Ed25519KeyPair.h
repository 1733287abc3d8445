#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "MirvaloProtocol/VendorRecords.h"
#include "MirvaloVendor/Ed25519PrivateKey.h"

namespace mirvalo {

// A vendor signing key: an Ed25519 private key and the id under which its public half is
// listed in a vendor allowlist.
class Ed25519KeyPair {
public:
    // A new random key.
    explicit Ed25519KeyPair(std::string keyId);
    // The pair for a raw 32-byte private key. Fails with CryptoError for any other length.
    Ed25519KeyPair(std::span<const std::uint8_t> rawPrivateKey, std::string keyId);

    const std::string& keyId() const noexcept { return keyId_; }
    const Ed25519PrivateKey& privateKey() const noexcept { return privateKey_; }

    // Standard base64 of the 32 raw private-key bytes (44 characters).
    std::string rawPrivateKeyBase64() const;
    // The allowlist entry: the key id and the base64 of the 32-byte public key.
    VendorKey vendorKey() const;
    // The signature of exactly these bytes, as the record a seal carries. Fails with CryptoError.
    VendorSignature sign(std::span<const std::uint8_t> message) const;

private:
    Ed25519PrivateKey privateKey_;
    std::string keyId_;
};

} // namespace mirvalo
