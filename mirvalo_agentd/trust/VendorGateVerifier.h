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
//
// A gate for bundles that are only staged checks the same and records nothing: its caller
// records the version with `commitAccepted` once the bundle really is installed, so that a
// staged bundle refused by a later step leaves the recorded versions as they were.
class VendorGateVerifier final : public BundleVerifier {
public:
    enum class Commit { onAcceptance, byCaller };

    explicit VendorGateVerifier(std::shared_ptr<VendorTrust> trust, Commit commit = Commit::onAcceptance);

    const std::shared_ptr<VendorTrust>& trust() const noexcept { return trust_; }

    // Fails with the seal's errors (BundleSeal::SealError, or the platform's error of a walk
    // that could not finish) or with VendorTrust::TrustError; commits only on acceptance, and
    // only with Commit::onAcceptance.
    void verify(const std::filesystem::path& bundle, const ServiceManifest& manifest) const override;

    // The gate's checks without the commit: the seal verifies against the trust's allowlist, names a service
    // and carries the manifest's id and version text; its monotonic version is not below the recorded one
    // unless `allowDowngrade`. Gives the sealed manifest; fails as `verify`.
    static HashManifest verifySealedService(const VendorTrust& trust, const std::filesystem::path& bundle,
        const ServiceManifest& manifest, bool allowDowngrade);

    // Records the sealed version of a bundle that this gate accepted, read again from its seal
    // ("vendor/manifest.json"), with VendorTrust::commitInstalled. Fails with SystemError or
    // BundleSeal::SealError when the seal can no longer be read. Blocking.
    void commitAccepted(const std::filesystem::path& bundle) const;

private:
    std::shared_ptr<VendorTrust> trust_;
    Commit commit_;
};

} // namespace mirvalo
