/*
 * Passes a bundle to the vendor gate with the trust and downgrade choice fixed at construction;
 * the trust must not be null when verify runs.
 */
#include "mirvalo_agentd/updates/UpdateGateVerifier.h"

#include "mirvalo_agentd/trust/VendorGateVerifier.h"

namespace mirvalo {

UpdateGateVerifier::UpdateGateVerifier(std::shared_ptr<VendorTrust> trust, bool allowDowngrade)
    : trust_(std::move(trust)), allowDowngrade_(allowDowngrade)
{
}

void UpdateGateVerifier::verify(const std::filesystem::path& bundle, const ServiceManifest& manifest) const
{
    VendorGateVerifier::verifySealedService(*trust_, bundle, manifest, allowDowngrade_);
}

} // namespace mirvalo
