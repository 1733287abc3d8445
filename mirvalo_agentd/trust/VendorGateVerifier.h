#pragma once

#include <filesystem>
#include <memory>

#include "MirvaloCodeSign/BundleVerifier.h"
#include "mirvalo_agentd/trust/VendorTrust.h"

namespace mirvalo {

// The vendor gate of service bundles: a bundle passes only when its seal verifies against the
// trust's allowlist, it is sealed as a service, the sealed id and version text are exactly the
// manifest's, and its monotonic version is not below the one installed for that id (an equal
// one passes). An accepted bundle raises the installed version to the sealed one, so an older
// copy of the service is refused from then on. Copies share one trust.
class VendorGateVerifier final : public BundleVerifier {
public:
    explicit VendorGateVerifier(std::shared_ptr<VendorTrust> trust);

    const std::shared_ptr<VendorTrust>& trust() const noexcept { return trust_; }

    // Fails with the seal's errors (BundleSeal::SealError, or the platform's error of a walk
    // that could not finish) or with VendorTrust::TrustError; commits only on acceptance.
    void verify(const std::filesystem::path& bundle, const ServiceManifest& manifest) const override;

private:
    std::shared_ptr<VendorTrust> trust_;
};

} // namespace mirvalo
