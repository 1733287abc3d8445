#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace mirvalo {

// The signature check that the trust code supplies (Ed25519 over 32-byte raw public keys and
// 64-byte signatures). Implementations answer true only for a valid signature of `message`
// under `publicKey`; a key or signature of the wrong length or form gives false, never an
// exception.
class SignatureAlgorithm {
public:
    virtual ~SignatureAlgorithm() = default;

    virtual bool verify(std::span<const std::uint8_t> signature, std::span<const std::uint8_t> message,
                        std::span<const std::uint8_t> publicKey) const = 0;
};

// The bytes of a text, as the signature checks take them.
inline std::span<const std::uint8_t> byteSpan(std::string_view text) noexcept
{
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

} // namespace mirvalo
