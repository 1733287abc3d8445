#include "mirvalo_agentd/updates/UpdateGateVerifier.h"

#include "MirvaloProtocol/ServiceManifest.h"
#include "MirvaloVendor/BundleSeal.h"

namespace mirvalo {

UpdateGateVerifier::UpdateGateVerifier(std::shared_ptr<VendorTrust> trust, bool allowDowngrade)
    : trust_(std::move(trust)), allowDowngrade_(allowDowngrade)
{
}

void UpdateGateVerifier::verify(const std::filesystem::path& bundle, const ServiceManifest& manifest) const
{
    const VendorTrust::Snapshot snapshot = trust_->snapshot(manifest.id);
    const HashManifest sealed = BundleSeal::verify(bundle, trust_->verification(), snapshot.allowlist,
                                                   snapshot.installedMonotonic, allowDowngrade_);
    if (sealed.artifactType != HashManifest::ArtifactType::service)
        throw VendorTrust::TrustError::wrongArtifactType(sealed.artifactType);
    if (sealed.artifactId != manifest.id) throw VendorTrust::TrustError::artifactMismatch(sealed.artifactId, manifest.id);
    if (sealed.version != manifest.version) throw VendorTrust::TrustError::versionMismatch(sealed.version, manifest.version);
}

} // namespace mirvalo
