#include "mirvalo_agentd/trust/VendorGateVerifier.h"

#include "MirvaloProtocol/ServiceManifest.h"
#include "MirvaloVendor/BundleSeal.h"

namespace mirvalo {

VendorGateVerifier::VendorGateVerifier(std::shared_ptr<VendorTrust> trust) : trust_(std::move(trust)) {}

void VendorGateVerifier::verify(const std::filesystem::path& bundle, const ServiceManifest& manifest) const
{
    // The seal check runs on a copy, outside the trust's lock.
    const VendorTrust::Snapshot snapshot = trust_->snapshot(manifest.id);
    const HashManifest sealed = BundleSeal::verify(bundle, trust_->verification(), snapshot.allowlist,
                                                   snapshot.installedMonotonic, /*allowDowngrade=*/false);

    if (sealed.artifactType != HashManifest::ArtifactType::service)
        throw VendorTrust::TrustError::wrongArtifactType(sealed.artifactType);
    if (sealed.artifactId != manifest.id) throw VendorTrust::TrustError::artifactMismatch(sealed.artifactId, manifest.id);
    if (sealed.version != manifest.version) throw VendorTrust::TrustError::versionMismatch(sealed.version, manifest.version);

    trust_->commitInstalled(sealed.artifactId, sealed.monotonicVersion);
}

} // namespace mirvalo
