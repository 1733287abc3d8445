#pragma once

#include <filesystem>
#include <memory>
#include <vector>

#include "MirvaloCodeSign/BundleVerifier.h"

namespace mirvalo {

// Several bundle gates run as one, in their order: the first to reject decides, with its own
// error, and the gates after it are not asked. With no gates every bundle is accepted.
class CompositeVerifier final : public BundleVerifier {
public:
    explicit CompositeVerifier(std::vector<std::shared_ptr<const BundleVerifier>> verifiers);

    const std::vector<std::shared_ptr<const BundleVerifier>>& verifiers() const noexcept { return verifiers_; }

    // Throws the first gate's error again, unchanged.
    void verify(const std::filesystem::path& bundle, const ServiceManifest& manifest) const override;

private:
    std::vector<std::shared_ptr<const BundleVerifier>> verifiers_;
};

} // namespace mirvalo
