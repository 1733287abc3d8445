/*
 * Signs and verifies Ed25519 messages through OpenSSL's EVP calls. The constructor derives a key
 * pair from one byte and keeps the private half as an owned pointer, which the signing methods use
 * and the destructor frees. Setup and signing failures throw, whereas the verifier turns every
 * failure into false.
 */
#include "TestSigner.h"

#include <memory>
#include <stdexcept>

#include <openssl/evp.h>

#include "MirvaloProtocol/Base64.h"

namespace mirvalo::testing {

namespace {

// These deleters let unique_ptr release the OpenSSL objects on every way out, including a throw.
struct CtxDeleter {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
struct KeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

} // namespace

TestSigner::TestSigner(std::uint8_t seedByte)
{
    std::uint8_t seed[32];
    // Seed byte 1 gives 1, 2, ... 32; the cast wraps past 255, so 250 gives 250 ... 255, 0, 1 and
    // so on.
    for (std::size_t i = 0; i < sizeof seed; ++i) seed[i] = static_cast<std::uint8_t>(seedByte + i);
    EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, sizeof seed);
    if (!key) throw std::runtime_error("EVP_PKEY_new_raw_private_key");
    key_ = key;
    publicKey_.resize(32);
    std::size_t length = publicKey_.size();
    if (EVP_PKEY_get_raw_public_key(key, publicKey_.data(), &length) != 1 || length != 32)
        throw std::runtime_error("EVP_PKEY_get_raw_public_key");
}

TestSigner::~TestSigner()
{
    EVP_PKEY_free(static_cast<EVP_PKEY*>(key_));
}

std::vector<std::uint8_t> TestSigner::sign(std::string_view message) const
{
    std::unique_ptr<EVP_MD_CTX, CtxDeleter> ctx(EVP_MD_CTX_new());
    std::vector<std::uint8_t> signature(64);
    std::size_t length = signature.size();
    // The digest argument is null because Ed25519 does its own hashing; the message must then be
    // signed in one call, not in pieces.
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, static_cast<EVP_PKEY*>(key_)) != 1
        || EVP_DigestSign(ctx.get(), signature.data(), &length, reinterpret_cast<const unsigned char*>(message.data()),
                          message.size())
               != 1)
        throw std::runtime_error("EVP_DigestSign");
    signature.resize(length);
    return signature;
}

std::string TestSigner::signBase64(std::string_view message) const
{
    return Base64::encode(sign(message));
}

std::string TestSigner::publicKeyBase64() const
{
    return Base64::encode(publicKey_);
}

bool OpenSSLEd25519::verify(std::span<const std::uint8_t> signature, std::span<const std::uint8_t> message,
                            std::span<const std::uint8_t> publicKey) const
{
    // A wrong length is an ordinary failed check, so a 31-byte key ends here before OpenSSL sees
    // it.
    if (publicKey.size() != 32 || signature.size() != 64) return false;
    std::unique_ptr<EVP_PKEY, KeyDeleter> key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey.data(), publicKey.size()));
    std::unique_ptr<EVP_MD_CTX, CtxDeleter> ctx(EVP_MD_CTX_new());
    if (!key || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
    // Compared with 1 because OpenSSL may return a negative value on errors, which would convert
    // to true.
    return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

} // namespace mirvalo::testing
