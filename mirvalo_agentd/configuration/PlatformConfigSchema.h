#pragma once

#include "MirvaloProtocol/SchemaNode.h"

namespace mirvalo::PlatformConfigSchema {

// The schema of the configuration subject "platform": the policy of automatic updates
// ("updates": owner, channel, maintenance window) and the health watch of services
// ("health.intervalSeconds"). Built once, on first use; every property is documented.
const SchemaNode& schema();

} // namespace mirvalo::PlatformConfigSchema
