#pragma once

#include <filesystem>

#include "MirvaloCodeSign/BundleVerifier.h"

namespace mirvalo {

// The permissive gate of development without provisioned trust: every bundle is accepted,
// sealed or not, signed or not.
class DevVerifier final : public BundleVerifier {
public:
    void verify(const std::filesystem::path& bundle, const ServiceManifest& manifest) const override;
};

} // namespace mirvalo
