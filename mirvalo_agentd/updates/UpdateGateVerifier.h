#pragma once

#include <filesystem>
#include <memory>

#include "MirvaloCodeSign/BundleVerifier.h"
#include "mirvalo_agentd/trust/VendorTrust.h"

namespace mirvalo {

// The bundle gate of a service update when the vendor gate is provisioned, in place of the agent's own verifier:
// the seal must verify against the trust's allowlist, name a service, and carry the manifest's id and version
// text; its monotonic version must not be below the one recorded for the id unless `allowDowngrade` (an equal
// one passes, and with no record nothing is refused on that ground). Records nothing: only a healthy update
// raises the recorded version.
class UpdateGateVerifier final : public BundleVerifier {
public:
    UpdateGateVerifier(std::shared_ptr<VendorTrust> trust, bool allowDowngrade);

    // Fails with the seal's errors or VendorTrust::TrustError.
    void verify(const std::filesystem::path& bundle, const ServiceManifest& manifest) const override;

private:
    std::shared_ptr<VendorTrust> trust_;
    bool allowDowngrade_;
};

} // namespace mirvalo
