/*
 * Checks a service bundle's seal against the vendor trust and then against the manifest that came
 * with it. `verify` goes through `verifySealedService` with downgrades off and, depending on the
 * commit mode, records the sealed version at once; otherwise the caller does so later through
 * `commitAccepted`.
 */
#include "mirvalo_agentd/trust/VendorGateVerifier.h"

#include "MirvaloProtocol/ServiceManifest.h"
#include "MirvaloPlatform/FileIO.h"
#include "MirvaloProtocol/MirvaloJSON.h"
#include "MirvaloVendor/BundleSeal.h"

#include <optional>

namespace mirvalo {

VendorGateVerifier::VendorGateVerifier(std::shared_ptr<VendorTrust> trust, Commit commit)
    : trust_(std::move(trust)), commit_(commit)
{
}

HashManifest VendorGateVerifier::verifySealedService(const VendorTrust& trust, const std::filesystem::path& bundle,
    const ServiceManifest& manifest, bool allowDowngrade)
{
    // The seal check runs on a copy, outside the trust's lock.
    const VendorTrust::Snapshot snapshot = trust.snapshot(manifest.id);
    HashManifest sealed = BundleSeal::verify(bundle, trust.verification(), snapshot.allowlist,
                                             snapshot.installedMonotonic, allowDowngrade);

    // The seal check shows what was sealed, and these three tests tie it to this manifest.
    // Versions are compared as text, so "1.0" and "1.0.0" do not match.
    if (sealed.artifactType != HashManifest::ArtifactType::service)
        throw VendorTrust::TrustError::wrongArtifactType(sealed.artifactType);
    if (sealed.artifactId != manifest.id) throw VendorTrust::TrustError::artifactMismatch(sealed.artifactId, manifest.id);
    if (sealed.version != manifest.version) throw VendorTrust::TrustError::versionMismatch(sealed.version, manifest.version);
    return sealed;
}

void VendorGateVerifier::verify(const std::filesystem::path& bundle, const ServiceManifest& manifest) const
{
    const HashManifest sealed = verifySealedService(*trust_, bundle, manifest, /*allowDowngrade=*/false);
    if (commit_ == Commit::onAcceptance) trust_->commitInstalled(sealed.artifactId, sealed.monotonicVersion);
}

void VendorGateVerifier::commitAccepted(const std::filesystem::path& bundle) const
{
    // Read outside the try block, so a read failure keeps its own error type; only parsing and
    // decoding failures become unreadableManifest.
    const std::string text = readWholeFile(bundle / "vendor" / "manifest.json");
    std::optional<HashManifest> sealed;
    try {
        // Decoded without verifying the seal again, so `verify` must have accepted this bundle
        // beforehand.
        sealed = HashManifest::decode(MirvaloJSON::parse(text));
    } catch (const DecodingError& error) {
        throw BundleSeal::SealError::unreadableManifest(error.describeWithPath());
    } catch (const Error& error) {
        throw BundleSeal::SealError::unreadableManifest(error.description());
    }
    trust_->commitInstalled(sealed->artifactId, sealed->monotonicVersion);
}

} // namespace mirvalo
