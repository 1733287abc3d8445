#pragma once

#include "MirvaloProtocol/SignatureAlgorithm.h"

namespace mirvalo {

// The Ed25519 check (RFC 8032) over a raw 32-byte public key and a raw 64-byte signature.
// Every problem (a malformed key, a signature of the wrong length, a changed message) gives
// false; it never throws and never logs.
class Ed25519Algorithm final : public SignatureAlgorithm {
public:
    bool verify(std::span<const std::uint8_t> signature, std::span<const std::uint8_t> message,
                std::span<const std::uint8_t> publicKey) const override;
};

} // namespace mirvalo
