/*
 * Wraps one Ed25519PrivateKey, generated or loaded from raw bytes, whose checks and failures pass
 * through unchanged; only the base64 text is made here.
 */
#include "MirvaloVendor/Ed25519IdentityKey.h"

#include "MirvaloProtocol/Base64.h"

namespace mirvalo {

Ed25519IdentityKey::Ed25519IdentityKey() : privateKey_(Ed25519PrivateKey::generate()) {}

Ed25519IdentityKey::Ed25519IdentityKey(std::span<const std::uint8_t> rawRepresentation)
    : privateKey_(Ed25519PrivateKey::fromRaw(rawRepresentation))
{
}

std::string Ed25519IdentityKey::publicKeyBase64() const
{
    return Base64::encode(privateKey_.publicKey());
}

} // namespace mirvalo
