/*
 * Accepts by returning normally; neither argument is read.
 */
#include "mirvalo_agentd/trust/DevVerifier.h"

namespace mirvalo {

void DevVerifier::verify(const std::filesystem::path&, const ServiceManifest&) const {}

} // namespace mirvalo
