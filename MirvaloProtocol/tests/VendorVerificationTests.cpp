/*
 * Runs vendor verification with real Ed25519 signatures and a fixed clock. Sealed manifests go
 * through signature, expiry and rollback checks whose errors are collected into a list, an empty
 * list meaning acceptance. Allowlist rotations go through a revision check and then a signature
 * check against the allowlist in force, and give either the new allowlist or a single error. The
 * fixture supplies a listed signer, an unlisted one and a manifest that passes, and each test
 * spoils just what it wants refused.
 */
#include <atomic>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "MirvaloProtocol/Base64.h"
#include "MirvaloProtocol/JSONRecord.h"
#include "MirvaloProtocol/VendorVerification.h"
#include "TestSigner.h"

using namespace mirvalo;
using namespace std::chrono;
using mirvalo::testing::TestSigner;

namespace {

using Errors = std::vector<VendorVerificationError>;

// Fixed, so the expiry cases can sit exactly on the boundary and the error texts can be compared
// whole.
const Date now = sys_days(2025y / January / 1);

// Members are initialized in declaration order and lean on earlier ones: allowlist needs vendor's
// key, and manifestData encodes manifest. Moving them around would read objects not yet built.
class VendorVerificationTest : public ::testing::Test {
protected:
    TestSigner vendor{1};
    TestSigner stranger{2};
    VendorAllowlist allowlist{3, {{"acme/2025", vendor.publicKeyBase64()}}};
    std::atomic<int> clockReads{0};
    // The clock counts its calls through the captured this, so a test can tell how often one
    // verification asks for the time.
    VendorVerification verification{std::make_shared<mirvalo::testing::OpenSSLEd25519>(), [this] {
                                         ++clockReads;
                                         return now;
                                     }};

    HashManifest manifest{"net.example.svc", HashManifest::ArtifactType::service, "1.0.0", 5, now + 24h, {{"a", "00"}}, {}};
    // Encoded once at setup. Tests that change manifest later leave these bytes alone, so a
    // signature over them stays valid.
    std::string manifestData = MirvaloJSON::encode(manifest.toJSON());

    VendorSignature signedBy(const TestSigner& signer, std::string_view bytes, std::string keyId = "acme/2025") const
    {
        return {std::move(keyId), "ed25519", signer.signBase64(bytes)};
    }

    Errors check(const VendorSignature& signature, const VendorAllowlist& keys) const
    {
        // With no installed version there is nothing to roll back from, which leaves the signature
        // and expiry checks.
        return verification.verify(manifestData, manifest, signature, keys, std::nullopt, false);
    }

    VendorKeyRotation rotationTo(VendorAllowlist next, const TestSigner& signer, std::string keyId = "acme/2025") const
    {
        // Taken before next is moved into the result; the braces below evaluate left to right, so
        // a later call would see a moved-from allowlist.
        const std::string payload = next.signingPayload();
        return {std::move(next), signedBy(signer, payload, std::move(keyId))};
    }
};

} // namespace

TEST_F(VendorVerificationTest, AcceptsASealSignedOverItsStoredBytes)
{
    EXPECT_EQ(check(signedBy(vendor, manifestData), allowlist), Errors{});

    // The stored bytes are what counts, whatever their layout; they are never re-encoded.
    const std::string spaced = "{ \"artifactId\" : \"net.example.svc\" }\n";
    // The spaced text does not even describe the same manifest, yet it passes, because the
    // signature is checked against the bytes alone and the other checks use the decoded record.
    EXPECT_EQ(verification.verify(spaced, manifest, signedBy(vendor, spaced), allowlist, std::nullopt, false), Errors{});
    EXPECT_EQ(verification.verify(spaced, manifest, signedBy(vendor, manifestData), allowlist, std::nullopt, false),
              Errors{VendorVerificationError::badSignature("acme/2025")});
}

TEST_F(VendorVerificationTest, SignatureCheckStopsAtTheFirstFailure)
{
    const VendorSignature good = signedBy(vendor, manifestData);
    auto withSignature = [&](std::string text) { return VendorSignature{good.keyId, good.algorithm, std::move(text)}; };
    // A byte is dropped before encoding, so the text is still valid Base64. Such a key or
    // signature gets past decoding and fails as a bad signature, not a malformed one.
    std::string shortKey = Base64::encode(std::vector<std::uint8_t>(vendor.publicKey().begin(), vendor.publicKey().end() - 1));
    std::vector<std::uint8_t> shortSignature = *Base64::decode(good.signature);
    shortSignature.pop_back();

    struct Case {
        const char* name;
        VendorSignature signature;
        VendorAllowlist keys;
        Errors expected;
    };
    // Several rows carry a second fault further along to show which check comes first: algorithm,
    // key lookup, Base64 decoding, then the signature itself. A 64-byte signature encodes to 88
    // characters ending in "==", so cutting two characters removes the padding and nothing else.
    const Case cases[] = {
        // The algorithm decides before anything else: the key is never looked up.
        {"algorithm case", {"nobody", "Ed25519", "%%%"}, allowlist, {VendorVerificationError::unsupportedAlgorithm("Ed25519")}},
        {"algorithm empty", {"acme/2025", "", good.signature}, allowlist, {VendorVerificationError::unsupportedAlgorithm("")}},
        {"unknown key before base64", {"nobody", "ed25519", "%%%"}, allowlist, {VendorVerificationError::unknownKey("nobody")}},
        {"key id case", {"ACME/2025", "ed25519", good.signature}, allowlist, {VendorVerificationError::unknownKey("ACME/2025")}},
        {"line break", withSignature(good.signature.substr(0, 40) + "\n" + good.signature.substr(40)), allowlist,
         {VendorVerificationError::malformedSignature()}},
        {"padding missing", withSignature(good.signature.substr(0, good.signature.size() - 2)), allowlist,
         {VendorVerificationError::malformedSignature()}},
        {"outside the alphabet", withSignature("-" + good.signature.substr(1)), allowlist,
         {VendorVerificationError::malformedSignature()}},
        {"public key not base64", good, VendorAllowlist{3, {{"acme/2025", vendor.publicKeyBase64() + "\n"}}},
         {VendorVerificationError::malformedSignature()}},
        {"public key of 31 bytes", good, VendorAllowlist{3, {{"acme/2025", shortKey}}},
         {VendorVerificationError::badSignature("acme/2025")}},
        {"signature of 63 bytes", withSignature(Base64::encode(shortSignature)), allowlist,
         {VendorVerificationError::badSignature("acme/2025")}},
        {"another key signed", signedBy(stranger, manifestData), allowlist, {VendorVerificationError::badSignature("acme/2025")}},
        // With two entries under one id the first one is used.
        {"first entry wins", good,
         VendorAllowlist{3, {{"acme/2025", vendor.publicKeyBase64()}, {"acme/2025", stranger.publicKeyBase64()}}}, {}},
        {"first entry wins, other signer", signedBy(stranger, manifestData),
         VendorAllowlist{3, {{"acme/2025", vendor.publicKeyBase64()}, {"acme/2025", stranger.publicKeyBase64()}}},
         {VendorVerificationError::badSignature("acme/2025")}},
    };
    // The manifest is a day from expiry and no version is installed, so an expected error can only
    // come from the signature step.
    for (const Case& c : cases) EXPECT_EQ(check(c.signature, c.keys), c.expected) << c.name;
}

TEST_F(VendorVerificationTest, ExpiryIsStrict)
{
    const VendorSignature signature = signedBy(vendor, manifestData);
    manifest.expires = now;
    // A manifest expiring at this very instant is already expired; one second later is enough to
    // pass.
    EXPECT_EQ(check(signature, allowlist), Errors{VendorVerificationError::expired(now, now)});
    manifest.expires = now + 1s;
    EXPECT_EQ(check(signature, allowlist), Errors{});
}

TEST_F(VendorVerificationTest, AntiRollback)
{
    const VendorSignature signature = signedBy(vendor, manifestData);
    struct Case {
        std::int64_t offered;
        std::optional<std::int64_t> installed;
        bool allowDowngrade;
        Errors expected;
    };
    const std::int64_t big = 9007199254740993; // 2^53 + 1: equal to 2^53 once rounded to a double
    // An equal version is accepted, so reinstalling works, and a lower one needs allowDowngrade.
    // The pair big - 1 and big would compare equal as doubles, and the downgrade would go
    // unnoticed.
    const Case cases[] = {
        {5, 5, false, {}},
        {4, 5, false, {VendorVerificationError::downgrade(5, 4)}},
        {4, 5, true, {}},
        {4, std::nullopt, false, {}},
        {big - 1, big, false, {VendorVerificationError::downgrade(big, big - 1)}},
        {big, big - 1, false, {}},
    };
    for (const Case& c : cases) {
        // The version is read from this record, not from the signed bytes, so one signature serves
        // all rows.
        manifest.monotonicVersion = c.offered;
        EXPECT_EQ(verification.verify(manifestData, manifest, signature, allowlist, c.installed, c.allowDowngrade), c.expected)
            << c.offered;
    }
}

TEST_F(VendorVerificationTest, CollectsAllThreeInOrderAndReadsTheClockOnce)
{
    manifest.expires = now - 1h;
    manifest.monotonicVersion = 4;
    // A bad signature does not end the verification: expiry and rollback are still checked and
    // reported after it.
    const Errors errors =
        verification.verify(manifestData, manifest, signedBy(stranger, manifestData), allowlist, 5, false);
    EXPECT_EQ(errors, (Errors{VendorVerificationError::badSignature("acme/2025"),
                              VendorVerificationError::expired(now - 1h, now), VendorVerificationError::downgrade(5, 4)}));
    // One reading serves the whole call, so the time compared and the time reported cannot differ.
    EXPECT_EQ(clockReads, 1);
}

TEST(VendorVerificationError, Descriptions)
{
    // The arguments go in as expiry then current time, and as installed or current version then
    // the offered one. Swapping them would still compile, and the text would name the wrong side.
    const std::pair<VendorVerificationError, const char*> cases[] = {
        {VendorVerificationError::unknownKey("k9"), "keyId 'k9' no está en la allowlist vendor"},
        {VendorVerificationError::unsupportedAlgorithm("rsa"), "algoritmo 'rsa' no soportado (se exige ed25519)"},
        {VendorVerificationError::badSignature("k1"), "la firma no verifica bajo la clave 'k1'"},
        {VendorVerificationError::expired(sys_days(2025y / January / 1), sys_days(2025y / December / 31) + 23h + 59min + 58s),
         "manifest vencido: expiró 2025-01-01 00:00:00 +0000, ahora es 2025-12-31 23:59:58 +0000"},
        {VendorVerificationError::downgrade(9007199254740993, -2),
         "anti-rollback: instalado monotonicVersion=9007199254740993, ofrecido -2"},
        {VendorVerificationError::rotationNotNewer(7, 7), "rotación no monotónica: revision vigente 7, ofrecida 7"},
        {VendorVerificationError::malformedSignature(), "firma malformada (base64 inválido)"},
    };
    for (const auto& [error, text] : cases) {
        EXPECT_EQ(error.description(), text);
        EXPECT_STREQ(error.what(), text);
    }
    // Both carry "k1", so equality has to look at the kind of error and not just its key id.
    EXPECT_NE(VendorVerificationError::badSignature("k1"), VendorVerificationError::unknownKey("k1"));
}

TEST_F(VendorVerificationTest, RotationSignedByTheAllowlistInForce)
{
    // Far above the revision 3 in force: a rotation needs a higher revision, not the next one.
    const VendorAllowlist next{9007199254740993, {{"acme/2026", stranger.publicKeyBase64()}}};
    const auto result = verification.applyRotation(rotationTo(next, vendor), allowlist);
    // Stops here on a refusal, since std::get would otherwise throw and hide the reason.
    ASSERT_TRUE(std::holds_alternative<VendorAllowlist>(result));
    EXPECT_EQ(std::get<VendorAllowlist>(result), next);

    // A rotation may leave no key at all.
    const VendorAllowlist empty{4, {}};
    EXPECT_EQ(verification.applyRotation(rotationTo(empty, vendor), allowlist),
              (std::variant<VendorAllowlist, VendorVerificationError>(empty)));
}

TEST_F(VendorVerificationTest, RotationRefusals)
{
    using Result = std::variant<VendorAllowlist, VendorVerificationError>;
    const VendorAllowlist next{4, {{"acme/2026", stranger.publicKeyBase64()}}};
    // Signed by the stranger under the default "acme/2025" id, so the key is found and only the
    // signature fails.
    VendorKeyRotation badlySigned = rotationTo(next, stranger);

    // The revision is decided before the signature is looked at.
    EXPECT_EQ(verification.applyRotation(rotationTo(VendorAllowlist{3, next.keys}, vendor), allowlist),
              Result(VendorVerificationError::rotationNotNewer(3, 3)));
    // Unknown key, wrong algorithm and broken Base64 all at once, yet only the revision is
    // reported: 2 is below 3.
    EXPECT_EQ(verification.applyRotation(VendorKeyRotation{{2, {}}, {"x", "rsa", "%"}}, allowlist),
              Result(VendorVerificationError::rotationNotNewer(3, 2)));
    // Only keys of the allowlist in force may sign.
    EXPECT_EQ(verification.applyRotation(rotationTo(next, stranger, "acme/2026"), allowlist),
              Result(VendorVerificationError::unknownKey("acme/2026")));
    EXPECT_EQ(verification.applyRotation(badlySigned, allowlist), Result(VendorVerificationError::badSignature("acme/2025")));

    // Signers must sign the canonical bytes: declaration order or an unescaped "/" fail.
    const std::string declarationOrder =
        R"({"revision":4,"keys":[{"keyId":"acme\/2026","publicKey":")" + next.keys[0].publicKey + R"("}]})";
    std::string unescaped = next.signingPayload();
    // Replaces the 10 characters of the escaped id with its 9-character plain form, which is the
    // same JSON value in different bytes.
    unescaped.replace(unescaped.find("acme\\/2026"), 10, "acme/2026");
    for (const std::string& payload : {declarationOrder, unescaped}) {
        // The signer and the key id are right in both rounds, so the refusal comes from the bytes
        // alone: verification rebuilds the payload from the decoded allowlist.
        EXPECT_EQ(verification.applyRotation(VendorKeyRotation{next, signedBy(vendor, payload)}, allowlist),
                  Result(VendorVerificationError::badSignature("acme/2025")))
            << payload;
    }
}
