/*
 * Answers one question, whether a signature fits a message under a raw public key, by handing all
 * three to OpenSSL's one-shot verify call.
 */
#include "MirvaloVendor/Ed25519Algorithm.h"

#include <memory>

#include <openssl/err.h>
#include <openssl/evp.h>

#include "MirvaloVendor/Ed25519PrivateKey.h"

namespace mirvalo {

bool Ed25519Algorithm::verify(std::span<const std::uint8_t> signature, std::span<const std::uint8_t> message,
                              std::span<const std::uint8_t> publicKey) const
{
    if (publicKey.size() != Ed25519PrivateKey::publicKeySize || signature.size() != Ed25519PrivateKey::signatureSize)
        return false;
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey.data(), publicKey.size()), EVP_PKEY_free);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // An empty span may carry a null pointer, so OpenSSL gets this byte's address with a length of
    // 0.
    static const std::uint8_t none = 0;
    // The chain stops at the first failure, so a null key or context is never used; the digest is
    // null because Ed25519 hashes the message itself.
    const bool valid = key && context &&
                       EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
                       EVP_DigestVerify(context.get(), signature.data(), signature.size(),
                                        message.empty() ? &none : message.data(), message.size()) == 1;
    // A refused key or signature leaves entries in the thread's error queue; they are ours.
    ERR_clear_error();
    return valid;
}

} // namespace mirvalo
