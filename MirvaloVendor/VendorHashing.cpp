/*
 * Computes SHA-256 digests as hexadecimal text, in one call for data in memory or through a Sha256
 * object for data in pieces. Both ways share one algorithm object and hexText, so equal bytes give
 * equal text.
 */
#include "MirvaloVendor/VendorHashing.h"

#include <array>
#include <new>

#include <openssl/evp.h>

namespace mirvalo::VendorHashing {

namespace {

using Digest = std::array<unsigned char, 32>;

// Fetched once: an implicit fetch on every call would cost more than hashing a short text.
const EVP_MD* sha256Algorithm()
{
    // Static initialisation runs once even when threads race; the fetched object is kept and never
    // freed.
    static const EVP_MD* const algorithm = [] {
        const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
        return fetched != nullptr ? fetched : EVP_sha256();
    }();
    return algorithm;
}

// Only a failed allocation inside OpenSSL makes a digest call fail.
void check(bool succeeded)
{
    if (!succeeded) throw std::bad_alloc();
}

// Digest byte i fills characters 2i and 2i+1: a first byte of 0x3F gives '3' (0x3F >> 4) and then
// 'f' (0x3F & 0x0F).
std::string hexText(const Digest& digest)
{
    static constexpr char hexDigits[] = "0123456789abcdef";
    std::string text(64, '0');
    for (std::size_t i = 0; i < digest.size(); ++i) {
        text[2 * i] = hexDigits[digest[i] >> 4];
        text[2 * i + 1] = hexDigits[digest[i] & 0x0F];
    }
    return text;
}

} // namespace

std::string sha256Hex(std::span<const std::uint8_t> data)
{
    Digest digest{};
    unsigned int length = 0;
    static const unsigned char none = 0;
    check(EVP_Digest(data.empty() ? &none : data.data(), data.size(), digest.data(), &length, sha256Algorithm(), nullptr) == 1 &&
          length == digest.size());
    return hexText(digest);
}

Sha256::Sha256() : context_(EVP_MD_CTX_new())
{
    check(context_ != nullptr);
    if (EVP_DigestInit_ex2(context_, sha256Algorithm(), nullptr) != 1) {
        // The destructor does not run when a constructor throws, so the context is freed here.
        EVP_MD_CTX_free(context_);
        throw std::bad_alloc();
    }
}

Sha256::~Sha256()
{
    EVP_MD_CTX_free(context_);
}

void Sha256::update(std::span<const std::uint8_t> data)
{
    if (!data.empty()) check(EVP_DigestUpdate(context_, data.data(), data.size()) == 1);
}

std::string Sha256::finishHex()
{
    Digest digest{};
    unsigned int length = 0;
    check(EVP_DigestFinal_ex(context_, digest.data(), &length) == 1 && length == digest.size());
    // Starts the next digest at once, since a finished context takes no more data until it is
    // initialised again.
    check(EVP_DigestInit_ex2(context_, sha256Algorithm(), nullptr) == 1);
    return hexText(digest);
}

} // namespace mirvalo::VendorHashing
