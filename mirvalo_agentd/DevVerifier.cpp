/*
 * Accepts every path and manifest: the check is empty, never throws.
 */
#include "mirvalo_agentd/DevVerifier.h"

namespace mirvalo {

void DevVerifier::verify(const std::filesystem::path&, const ServiceManifest&) const {}

} // namespace mirvalo
