/*
 * Ties an Ed25519 private key to a key id and puts that same id into both the allowlist entry and
 * the signatures, so a signature can be matched to its public key.
 */
#include "MirvaloVendor/Ed25519KeyPair.h"

#include <openssl/crypto.h>

#include "MirvaloProtocol/Base64.h"

namespace mirvalo {

Ed25519KeyPair::Ed25519KeyPair(std::string keyId)
    : privateKey_(Ed25519PrivateKey::generate()), keyId_(std::move(keyId))
{
}

Ed25519KeyPair::Ed25519KeyPair(std::span<const std::uint8_t> rawPrivateKey, std::string keyId)
    : privateKey_(Ed25519PrivateKey::fromRaw(rawPrivateKey)), keyId_(std::move(keyId))
{
}

std::string Ed25519KeyPair::rawPrivateKeyBase64() const
{
    std::vector<std::uint8_t> raw = privateKey_.rawRepresentation();
    std::string text = Base64::encode(raw);
    // The vector's destructor would free the key bytes without clearing them; the returned text
    // still holds the key.
    OPENSSL_cleanse(raw.data(), raw.size());
    return text;
}

VendorKey Ed25519KeyPair::vendorKey() const
{
    return {keyId_, Base64::encode(privateKey_.publicKey())};
}

VendorSignature Ed25519KeyPair::sign(std::span<const std::uint8_t> message) const
{
    return {keyId_, std::string(VendorSignature::ed25519), Base64::encode(privateKey_.sign(message))};
}

} // namespace mirvalo
