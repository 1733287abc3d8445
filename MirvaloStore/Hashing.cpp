/*
 * Computes SHA-256 in one OpenSSL call and spells the digest as hexadecimal text, two characters a
 * byte.
 */
#include "MirvaloStore/Hashing.h"

#include <openssl/evp.h>

namespace mirvalo::Hashing {

std::string sha256Hex(std::string_view data)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(2 * length);
    for (unsigned int i = 0; i < length; ++i) {
        // The high half goes first: byte 0x0b becomes "0b".
        hex.push_back(digits[digest[i] >> 4]);
        hex.push_back(digits[digest[i] & 0x0f]);
    }
    return hex;
}

} // namespace mirvalo::Hashing
