/*
 * Runs bundle gates in list order and stops when one throws; null entries are refused at
 * construction, so the loop can dereference every pointer without testing it.
 */
#include "mirvalo_agentd/trust/CompositeVerifier.h"

#include <stdexcept>
#include <utility>

namespace mirvalo {

CompositeVerifier::CompositeVerifier(std::vector<std::shared_ptr<const BundleVerifier>> verifiers)
    : verifiers_(std::move(verifiers))
{
    for (const auto& verifier : verifiers_)
        if (!verifier) throw std::invalid_argument("CompositeVerifier: verificador nulo");
}

void CompositeVerifier::verify(const std::filesystem::path& bundle, const ServiceManifest& manifest) const
{
    for (const auto& verifier : verifiers_) verifier->verify(bundle, manifest);
}

} // namespace mirvalo
