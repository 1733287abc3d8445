/*
 * Checks SHA-256 hashing and Ed25519 signing against published vectors, against altered input and
 * against the openssl command line. Expected values are written as hex and turned into bytes by
 * small helpers. The key pair hands out its keys and signatures as Base64, so they are decoded
 * before they reach the verifier, which works on raw bytes. In the openssl tests keys, messages
 * and signatures pass between the two sides as files, so each file must be written before the
 * command that reads it runs.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "MirvaloProtocol/Base64.h"
#include "MirvaloVendor/Ed25519Algorithm.h"
#include "MirvaloVendor/Ed25519IdentityKey.h"
#include "MirvaloVendor/Ed25519KeyPair.h"
#include "MirvaloVendor/VendorHashing.h"
#include "tests/support/RunProgram.h"
#include "tests/support/TemporaryFolder.h"

using namespace mirvalo;
using namespace mirvalo::testsupport;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Takes two digits for each byte, so "af82" gives 0xaf, 0x82. An empty text gives no bytes, which
// the first RFC vector needs for its message. A last digit without a partner is dropped.
Bytes fromHex(std::string_view hex)
{
    Bytes bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return bytes;
}

// Writes lower-case digits, high half first, because the results are compared as text with the
// vectors: 0xaf gives digits[10] and digits[15], "af". A small byte keeps its leading zero, so
// 0x07 gives "07".
std::string toHex(std::span<const std::uint8_t> bytes)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (std::uint8_t byte : bytes) {
        text.push_back(digits[byte >> 4]);
        text.push_back(digits[byte & 15]);
    }
    return text;
}

// A text that does not decode marks the test as failed, but the test goes on with empty bytes. An
// ASSERT cannot be used here, since it returns without a value.
Bytes decode64(const std::string& text)
{
    auto bytes = Base64::decode(text);
    EXPECT_TRUE(bytes) << text;
    return bytes.value_or(Bytes{});
}

// RFC 8032, section 7.1, TESTs 1, 2, 3 and SHA(abc).
struct RFC8032Vector {
    const char* secretKey;
    const char* publicKey;
    // May be empty: a signature over zero bytes is a case of its own.
    const char* message;
    const char* signature;
};
const RFC8032Vector rfc8032[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
    {"833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42",
     "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f",
     "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b58909351fc9ac90b3ecfdfbc7c66431e0303dca179c138ac17ad9bef1177331a704"},
};

} // namespace

TEST(VendorHashing, FIPSVectors)
{
    // FIPS 180-4 examples (one and two blocks), the empty input and a million "a".
    struct Case {
        std::string data;
        const char* digest;
    };
    // Padding adds at least 9 bytes to a message. "abc" therefore fits one 64-byte block, while
    // the 56-byte text comes to 65 bytes and needs a second one.
    const Case cases[] = {
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    // The digest in pieces: pieces that end inside, at and just past a 64-byte block, by one
    // object that goes from one digest to the next.
    VendorHashing::Sha256 inPieces;
    for (const Case& c : cases) {
        EXPECT_EQ(VendorHashing::sha256Hex(c.data), c.digest) << c.data.substr(0, 10);
        EXPECT_EQ(VendorHashing::sha256Hex(byteSpan(c.data)), c.digest);
        // Over the million bytes, pieces of 63 and 65 shift against the block boundary by one byte
        // each time, so a block gets split at many different places. Pieces of 4096 each span 64
        // whole blocks, and the last one holds the remaining 576 bytes.
        for (const std::size_t piece : {1u, 63u, 64u, 65u, 4096u}) {
            const std::span<const std::uint8_t> bytes = byteSpan(c.data);
            // The minimum keeps the last piece inside the data. For the empty input the loop does
            // not run at all, so the digest is finished without a single update.
            for (std::size_t at = 0; at < bytes.size(); at += piece) inPieces.update(bytes.subspan(at, std::min(piece, bytes.size() - at)));
            // Finishing must also leave the object ready for a new digest: bytes left from one
            // round would spoil the next.
            EXPECT_EQ(inPieces.finishHex(), c.digest) << c.data.substr(0, 10) << " in pieces of " << piece;
        }
    }
    const Bytes binary{0x00, 0xff, 0x10};
    EXPECT_EQ(VendorHashing::sha256Hex(binary).find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(Ed25519, RFC8032Vectors)
{
    const Ed25519Algorithm algorithm;
    for (const RFC8032Vector& vector : rfc8032) {
        const Bytes secret = fromHex(vector.secretKey);
        const Bytes message = fromHex(vector.message);
        const Bytes publicKey = fromHex(vector.publicKey);
        const Bytes signature = fromHex(vector.signature);

        const Ed25519IdentityKey identity(secret);
        EXPECT_EQ(toHex(identity.privateKey().publicKey()), vector.publicKey);
        EXPECT_EQ(identity.rawRepresentation(), secret);
        // Ed25519 uses no random value when signing, so the signature can be compared with the
        // published one byte for byte.
        EXPECT_EQ(toHex(identity.sign(message)), vector.signature);

        const Ed25519KeyPair pair(secret, "k1");
        EXPECT_EQ(pair.vendorKey(), (VendorKey{"k1", Base64::encode(publicKey)}));
        const VendorSignature record = pair.sign(message);
        EXPECT_EQ(record, (VendorSignature{"k1", "ed25519", Base64::encode(signature)}));
        // Base64 writes 4 characters for every 3 bytes begun: 64 bytes make 22 groups, 88
        // characters. The 32-byte private key below makes 11 groups, 44 characters.
        EXPECT_EQ(record.signature.size(), 88u);
        EXPECT_EQ(pair.rawPrivateKeyBase64(), Base64::encode(secret));
        EXPECT_EQ(pair.rawPrivateKeyBase64().size(), 44u);

        // The verifier gets the published signature and key, not ours, so it is tested
        // independently of the signing code.
        EXPECT_TRUE(algorithm.verify(signature, message, publicKey));
    }
}

TEST(Ed25519, VerifyRefusesEveryChangeWithoutThrowing)
{
    const Ed25519Algorithm algorithm;
    const Ed25519KeyPair pair("vendor");
    const std::string message = "{\"artifactId\":\"x\"}";
    const Bytes signature = decode64(pair.sign(byteSpan(message)).signature);
    const Bytes publicKey = decode64(pair.vendorKey().publicKey);
    // The unchanged input must pass first; otherwise the refusals below would prove nothing about
    // the changes.
    ASSERT_TRUE(algorithm.verify(signature, byteSpan(message), publicKey));

    for (std::size_t i = 0; i < message.size(); ++i) {
        std::string changed = message;
        // Flips the lowest bit of one byte per round, so every position of the message is shown to
        // be covered by the signature.
        changed[i] ^= 0x01;
        EXPECT_FALSE(algorithm.verify(signature, byteSpan(changed), publicKey)) << i;
    }
    Bytes flipped = signature;
    flipped[10] ^= 0x80;
    EXPECT_FALSE(algorithm.verify(flipped, byteSpan(message), publicKey));
    EXPECT_FALSE(algorithm.verify(signature, byteSpan(message), decode64(Ed25519KeyPair("other").vendorKey().publicKey)));

    // Lengths one byte off in both directions: 31 and 33 for the key, 63 and 65 for the signature.
    // The longer ones keep the true bytes in front, so a verifier that looked only at the first 32
    // or 64 would accept them.
    const Bytes shortKey(publicKey.begin(), publicKey.end() - 1);
    Bytes longKey = publicKey;
    longKey.push_back(0);
    Bytes longSignature = signature;
    longSignature.push_back(0);
    EXPECT_FALSE(algorithm.verify(signature, byteSpan(message), shortKey));
    EXPECT_FALSE(algorithm.verify(signature, byteSpan(message), longKey));
    EXPECT_FALSE(algorithm.verify(Bytes(signature.begin(), signature.end() - 1), byteSpan(message), publicKey));
    EXPECT_FALSE(algorithm.verify(longSignature, byteSpan(message), publicKey));
    EXPECT_FALSE(algorithm.verify({}, {}, {}));
    // Both lengths are right here, so the refusal has to come from the contents.
    EXPECT_FALSE(algorithm.verify(Bytes(64, 0), byteSpan(message), Bytes(32, 0xff)));
}

TEST(Ed25519, KeysRoundTripThroughTheirRawForm)
{
    const Ed25519KeyPair pair("k");
    // The raw private key is enough to rebuild the pair, since the public key is derived from it.
    // The label is not part of the raw form and is passed again.
    const Ed25519KeyPair rebuilt(decode64(pair.rawPrivateKeyBase64()), "k");
    EXPECT_EQ(rebuilt.vendorKey(), pair.vendorKey());
    EXPECT_NE(Ed25519KeyPair("k").vendorKey(), pair.vendorKey()); // fresh keys are random

    const Ed25519IdentityKey identity;
    EXPECT_EQ(Ed25519IdentityKey(identity.rawRepresentation()).publicKeyBase64(), identity.publicKeyBase64());
    EXPECT_EQ(identity.publicKeyBase64().size(), 44u);
    EXPECT_EQ(identity.rawRepresentation().size(), 32u);

    for (std::size_t size : {0u, 31u, 33u, 64u}) {
        const Bytes raw(size, 7);
        EXPECT_THROW(Ed25519KeyPair(raw, "k"), CryptoError) << size;
        // The braces matter: with parentheses the statement would declare a new variable named
        // raw, built by the default constructor, and nothing would throw.
        EXPECT_THROW(Ed25519IdentityKey{raw}, CryptoError) << size;
    }
    try {
        Ed25519IdentityKey(Bytes(31, 7));
        // Reached only when the constructor accepts the 31 bytes.
        FAIL() << "no error";
    } catch (const CryptoError& error) {
        EXPECT_EQ(error.description(), "clave privada Ed25519 inválida: se esperaban 32 bytes y hay 31");
    }
}

TEST(Ed25519, SharedKeysSignFromManyThreads)
{
    const Ed25519KeyPair pair("k");
    const Ed25519Algorithm algorithm;
    const Bytes publicKey = decode64(pair.vendorKey().publicKey);
    std::vector<std::thread> threads;
    // Sized before any thread starts, with one slot per thread, so the counts need neither a lock
    // nor atomics.
    std::vector<int> failures(4, 0);
    for (int t = 0; t < 4; ++t) {
        // The thread number is captured by value, because the loop changes its own copy while the
        // threads run.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                // Gives each thread its own messages: thread 2 signs "2000" to "2049". A signature
                // mixed up between threads would therefore not verify.
                const std::string message = std::to_string(t * 1000 + i);
                if (!algorithm.verify(decode64(pair.sign(byteSpan(message)).signature), byteSpan(message), publicKey))
                    ++failures[t];
            }
        });
    }
    // The counts may be read only after every thread has ended.
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(failures, std::vector<int>(4, 0));
}

// The openssl command line reads our keys and signatures, and we read its own.
class OpenSSLInterop : public ::testing::Test {
protected:
    static constexpr const char* openssl = "/usr/bin/openssl";
    // DER framing of raw Ed25519 keys (RFC 8410): PKCS#8 for the private key, SPKI for the public one.
    static Bytes privateKeyDER(const Bytes& raw)
    {
        // A fixed prefix of 16 bytes, which with the key makes 48. The lengths are written into
        // the prefix, so the raw key must be exactly 32 bytes.
        Bytes der = fromHex("302e020100300506032b657004220420");
        der.insert(der.end(), raw.begin(), raw.end());
        return der;
    }
    static Bytes publicKeyDER(std::span<const std::uint8_t> raw)
    {
        // Here the prefix has 12 bytes, 44 with the key.
        Bytes der = fromHex("302a300506032b6570032100");
        der.insert(der.end(), raw.begin(), raw.end());
        return der;
    }
    // Copies by range, so zero bytes inside keys and signatures are kept.
    static std::string text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

    ProgramResult run(const std::vector<std::string>& arguments)
    {
        return runProgram(openssl, arguments, {{"PATH", "/usr/bin:/bin"}});
    }
    std::string path(const char* name) const { return (folder / name).string(); }

    // The framework builds a new fixture for each test, so the file names used by both tests do
    // not collide.
    TemporaryFolder folder;
};

TEST_F(OpenSSLInterop, AcceptsOurKeysAndSignatures)
{
    const Ed25519KeyPair pair("k");
    const std::string message = "mensaje firmado \xE2\x9C\x93";
    writeFile(folder / "key.der", text(privateKeyDER(decode64(pair.rawPrivateKeyBase64()))));
    writeFile(folder / "pub.der", text(publicKeyDER(decode64(pair.vendorKey().publicKey))));
    writeFile(folder / "message", message);
    writeFile(folder / "message.sig", text(decode64(pair.sign(byteSpan(message)).signature)));

    // openssl derives the same public key from our private key.
    ASSERT_EQ(run({"pkey", "-inform", "DER", "-in", path("key.der"), "-pubout", "-outform", "DER", "-out", path("derived.der")}).status, 0);
    // Equal files confirm the public key and also our framing of it.
    EXPECT_EQ(readFile(folder / "derived.der"), readFile(folder / "pub.der"));

    // With -rawin openssl takes the message itself instead of a digest made beforehand.
    const ProgramResult verified = run({"pkeyutl", "-verify", "-pubin", "-inkey", path("pub.der"), "-keyform", "DER",
                                        "-rawin", "-in", path("message"), "-sigfile", path("message.sig")});
    EXPECT_EQ(verified.status, 0);
    EXPECT_NE(verified.output.find("Signature Verified Successfully"), std::string::npos) << verified.output;

    // Only the message changes, while key and signature stay, so the failure that follows is due
    // to the added dot.
    writeFile(folder / "message", message + ".");
    EXPECT_NE(run({"pkeyutl", "-verify", "-pubin", "-inkey", path("pub.der"), "-keyform", "DER", "-rawin", "-in",
                   path("message"), "-sigfile", path("message.sig")}).status, 0);

    // The digests agree too.
    const ProgramResult digest = run({"dgst", "-sha256", "-r", path("message")});
    // With -r the line starts with the digest, 64 hex digits, before the file name. The file now
    // holds the message with the dot, so the same text is hashed here.
    EXPECT_EQ(digest.output.substr(0, 64), VendorHashing::sha256Hex(message + "."));
}

TEST_F(OpenSSLInterop, AcceptsOpenSSLKeysAndSignatures)
{
    ASSERT_EQ(run({"genpkey", "-algorithm", "ed25519", "-outform", "DER", "-out", path("key.der")}).status, 0);
    ASSERT_EQ(run({"pkey", "-inform", "DER", "-in", path("key.der"), "-pubout", "-outform", "DER", "-out", path("pub.der")}).status, 0);
    writeFile(folder / "message", "firmado por openssl");
    ASSERT_EQ(run({"pkeyutl", "-sign", "-inkey", path("key.der"), "-keyform", "DER", "-rawin", "-in", path("message"),
                   "-out", path("message.sig")}).status, 0);

    const std::string privateDER = readFile(folder / "key.der");
    const std::string publicDER = readFile(folder / "pub.der");
    // The sizes are those of the framing above, 16 + 32 and 12 + 32 bytes. They must hold before
    // the last 32 bytes are taken as the raw key.
    ASSERT_EQ(privateDER.size(), 48u);
    ASSERT_EQ(publicDER.size(), 44u);
    const Bytes rawPrivate(privateDER.end() - 32, privateDER.end());
    const Bytes rawPublic(publicDER.end() - 32, publicDER.end());
    const std::string signature = readFile(folder / "message.sig");

    const Ed25519KeyPair pair(rawPrivate, "openssl");
    EXPECT_EQ(decode64(pair.vendorKey().publicKey), rawPublic);
    // Ed25519 signatures are deterministic: ours over the same message are the same bytes.
    EXPECT_EQ(decode64(pair.sign(byteSpan("firmado por openssl")).signature), Bytes(signature.begin(), signature.end()));
    EXPECT_TRUE(Ed25519Algorithm().verify(byteSpan(signature), byteSpan("firmado por openssl"), rawPublic));
    // The same signature and key over another text must fail, so the success above depends on the
    // message.
    EXPECT_FALSE(Ed25519Algorithm().verify(byteSpan(signature), byteSpan("firmado por otro"), rawPublic));
}
