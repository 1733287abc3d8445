/*
 * Makes, loads, exports and uses Ed25519 keys through OpenSSL. Both factories end in the private
 * constructor, which derives the public key once, so later reads of it need no library call. An
 * operation OpenSSL refuses ends in throwCryptoError, which turns the thread's error queue into an
 * exception.
 */
#include "MirvaloVendor/Ed25519PrivateKey.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

namespace mirvalo {

namespace {

// The library's own text for its latest failure, and an empty error queue afterwards.
[[noreturn]] void throwCryptoError(const char* action)
{
    // Takes the oldest queued entry; 0 means the queue is empty, and the default text stays.
    const unsigned long code = ERR_get_error();
    char text[256] = "error desconocido";
    if (code != 0) ERR_error_string_n(code, text, sizeof text);
    ERR_clear_error();
    throw CryptoError(fmt::format("{}: {}", action, text));
}

struct DigestContextDeleter {
    void operator()(EVP_MD_CTX* context) const noexcept { EVP_MD_CTX_free(context); }
};

} // namespace

// Takes ownership of the key: key_ is set before the body runs, so the key is freed even when
// deriving the public half throws.
Ed25519PrivateKey::Ed25519PrivateKey(evp_pkey_st* key) : key_(key, EVP_PKEY_free)
{
    std::size_t length = publicKey_.size();
    if (EVP_PKEY_get_raw_public_key(key_.get(), publicKey_.data(), &length) != 1 || length != publicKey_.size())
        throwCryptoError("no se pudo derivar la clave pública Ed25519");
}

Ed25519PrivateKey Ed25519PrivateKey::generate()
{
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    if (key == nullptr) throwCryptoError("no se pudo generar una clave Ed25519");
    return Ed25519PrivateKey(key);
}

Ed25519PrivateKey Ed25519PrivateKey::fromRaw(std::span<const std::uint8_t> raw)
{
    if (raw.size() != rawSize)
        throw CryptoError(fmt::format("clave privada Ed25519 inválida: se esperaban {} bytes y hay {}", rawSize, raw.size()));
    EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, raw.data(), raw.size());
    if (key == nullptr) throwCryptoError("clave privada Ed25519 inválida");
    return Ed25519PrivateKey(key);
}

std::vector<std::uint8_t> Ed25519PrivateKey::rawRepresentation() const
{
    std::vector<std::uint8_t> raw(rawSize);
    std::size_t length = raw.size();
    if (EVP_PKEY_get_raw_private_key(key_.get(), raw.data(), &length) != 1 || length != rawSize) {
        // The buffer may already hold key bytes when the call fails, so it is wiped before the
        // exception frees it.
        OPENSSL_cleanse(raw.data(), raw.size());
        throwCryptoError("no se pudo exportar la clave privada Ed25519");
    }
    return raw;
}

std::vector<std::uint8_t> Ed25519PrivateKey::sign(std::span<const std::uint8_t> message) const
{
    std::unique_ptr<EVP_MD_CTX, DigestContextDeleter> context(EVP_MD_CTX_new());
    std::vector<std::uint8_t> signature(signatureSize);
    std::size_t length = signature.size();
    static const std::uint8_t none = 0;
    // `length` goes in as the buffer's capacity and comes back as the bytes written, so it must
    // still be 64. An empty message is signed through the address of `none` with size 0.
    if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
        EVP_DigestSign(context.get(), signature.data(), &length, message.empty() ? &none : message.data(),
                       message.size()) != 1 ||
        length != signatureSize)
        throwCryptoError("no se pudo firmar con Ed25519");
    return signature;
}

} // namespace mirvalo
