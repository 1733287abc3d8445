/*
 * Decides whether a vendor's seal or a key rotation is accepted, and words each refusal. Both
 * public checks share verifySignature, which finds the key in an allowlist, decodes key and
 * signature from base64 and hands them to the injected algorithm. A seal collects all its
 * findings, while a rotation stops at the first. Time comes from the injected clock, so a caller
 * can fix the instant.
 */
#include "MirvaloProtocol/VendorVerification.h"

#include <chrono>

#include "MirvaloProtocol/Base64.h"

namespace mirvalo {

namespace {

// "2025-01-01 00:00:00 +0000"
std::string formatInstant(Date date)
{
    // Relies on the text holding a 'T' and ending in a one-character zone: the 'T' becomes a blank
    // and the final 'Z' becomes " +0000".
    std::string text = MirvaloJSON::formatDate(date); // "2025-01-01T00:00:00Z"
    text[text.find('T')] = ' ';
    text.replace(text.size() - 1, 1, " +0000");
    return text;
}

// One overload for each alternative of Case; std::visit does not compile if a new alternative has
// none.
struct Describe {
    std::string operator()(const VendorVerificationError::UnknownKey& e) const
    {
        return "keyId '" + e.keyId + "' no está en la allowlist vendor";
    }
    std::string operator()(const VendorVerificationError::UnsupportedAlgorithm& e) const
    {
        return "algoritmo '" + e.algorithm + "' no soportado (se exige ed25519)";
    }
    std::string operator()(const VendorVerificationError::BadSignature& e) const
    {
        return "la firma no verifica bajo la clave '" + e.keyId + "'";
    }
    std::string operator()(const VendorVerificationError::Expired& e) const
    {
        return "manifest vencido: expiró " + formatInstant(e.expires) + ", ahora es " + formatInstant(e.now);
    }
    std::string operator()(const VendorVerificationError::Downgrade& e) const
    {
        return "anti-rollback: instalado monotonicVersion=" + std::to_string(e.installed) + ", ofrecido "
               + std::to_string(e.offered);
    }
    std::string operator()(const VendorVerificationError::RotationNotNewer& e) const
    {
        return "rotación no monotónica: revision vigente " + std::to_string(e.current) + ", ofrecida "
               + std::to_string(e.offered);
    }
    std::string operator()(const VendorVerificationError::MalformedSignature&) const
    {
        return "firma malformada (base64 inválido)";
    }
};

} // namespace

// The base class is initialised before value_, so the message is built while `value` is still
// intact and the move comes after it.
VendorVerificationError::VendorVerificationError(Case value)
    : Error(std::visit(Describe{}, value)), value_(std::move(value))
{
}

Date VendorVerification::systemNow()
{
    // Drops the fraction of a second: 12:00:05.9 becomes 12:00:05.
    return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
}

VendorVerification::VendorVerification(std::shared_ptr<const SignatureAlgorithm> algorithm, Clock now)
    : algorithm_(std::move(algorithm)), now_(std::move(now))
{
}

std::optional<VendorVerificationError> VendorVerification::verifySignature(std::string_view signedBytes,
                                                                           const VendorSignature& signature,
                                                                           const VendorAllowlist& allowlist) const
{
    // The algorithm is compared before the key is looked up, so a signature with both a foreign
    // algorithm and an unknown key id reports the algorithm.
    if (signature.algorithm != VendorSignature::ed25519)
        return VendorVerificationError::unsupportedAlgorithm(signature.algorithm);
    const VendorKey* key = allowlist.key(signature.keyId);
    if (!key) return VendorVerificationError::unknownKey(signature.keyId);
    const auto signatureBytes = Base64::decode(signature.signature);
    if (!signatureBytes) return VendorVerificationError::malformedSignature();
    // Key text that is not base64 gives the same finding as signature text that is not.
    const auto publicKey = Base64::decode(key->publicKey);
    if (!publicKey) return VendorVerificationError::malformedSignature();
    // Lengths are not checked here: the algorithm answers false for a wrong one, which ends as
    // badSignature.
    if (!algorithm_->verify(*signatureBytes, byteSpan(signedBytes), *publicKey))
        return VendorVerificationError::badSignature(signature.keyId);
    return std::nullopt;
}

std::vector<VendorVerificationError> VendorVerification::verify(std::string_view manifestData,
                                                                const HashManifest& manifest,
                                                                const VendorSignature& signature,
                                                                const VendorAllowlist& allowlist,
                                                                std::optional<std::int64_t> installedMonotonic,
                                                                bool allowDowngrade) const
{
    std::vector<VendorVerificationError> findings;
    // A failed signature does not end the check; expiry and version are still examined, so one
    // call can return up to three findings.
    if (auto error = verifySignature(manifestData, signature, allowlist)) findings.push_back(std::move(*error));
    // Read once, so the finding carries the same instant that was compared.
    const Date now = now_();
    if (manifest.expires <= now) findings.push_back(VendorVerificationError::expired(manifest.expires, now));
    // With 7 installed, an offered 7 passes and 6 is a downgrade. Without an installed version
    // there is nothing to compare.
    if (!allowDowngrade && installedMonotonic && manifest.monotonicVersion < *installedMonotonic)
        findings.push_back(VendorVerificationError::downgrade(*installedMonotonic, manifest.monotonicVersion));
    return findings;
}

std::variant<VendorAllowlist, VendorVerificationError> VendorVerification::applyRotation(
    const VendorKeyRotation& rotation, const VendorAllowlist& current) const
{
    // An equal revision is refused too: with 3 in force, 3 fails and 4 goes on to the signature.
    if (rotation.newAllowlist.revision <= current.revision)
        return VendorVerificationError::rotationNotNewer(current.revision, rotation.newAllowlist.revision);
    std::string payload;
    try {
        payload = rotation.newAllowlist.signingPayload();
    } catch (const EncodingError&) {
        // Turns the encoder's exception into a returned finding, as for the other refusals.
        return VendorVerificationError::malformedSignature();
    }
    // Checked against the allowlist in force, not the new one; otherwise a rotation could vouch
    // for itself with a key that it introduces.
    if (auto error = verifySignature(payload, rotation.signature, current)) return std::move(*error);
    return rotation.newAllowlist;
}

} // namespace mirvalo
