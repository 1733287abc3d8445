#include "MirvaloVendor/VendorHashing.h"

#include <array>
#include <new>

#include <openssl/evp.h>

namespace mirvalo::VendorHashing {

namespace {

// Fetched once: an implicit fetch on every call would cost more than hashing a short text.
const EVP_MD* sha256Algorithm()
{
    static const EVP_MD* const algorithm = [] {
        const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
        return fetched != nullptr ? fetched : EVP_sha256();
    }();
    return algorithm;
}

} // namespace

std::string sha256Hex(std::span<const std::uint8_t> data)
{
    std::array<unsigned char, 32> digest{};
    unsigned int length = 0;
    static const unsigned char none = 0;
    if (EVP_Digest(data.empty() ? &none : data.data(), data.size(), digest.data(), &length, sha256Algorithm(), nullptr) != 1 ||
        length != digest.size())
        throw std::bad_alloc(); // only a failed allocation inside OpenSSL can get here

    static constexpr char hexDigits[] = "0123456789abcdef";
    std::string text(64, '0');
    for (std::size_t i = 0; i < digest.size(); ++i) {
        text[2 * i] = hexDigits[digest[i] >> 4];
        text[2 * i + 1] = hexDigits[digest[i] & 0x0F];
    }
    return text;
}

} // namespace mirvalo::VendorHashing
