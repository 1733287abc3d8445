#pragma once

#include "mirvalo_agentd/configuration/FeatureFlagStore.h"
#include "mirvalo_agentd/tools/ToolBroker.h"

namespace mirvalo {

// The broker's flag provider: the flag file read afresh at every listing, on the pool for blocking calls. Never fails:
// an unreadable file switches nothing off.
ToolBroker::FlagProvider featureFlagProvider(FeatureFlagStore store);

} // namespace mirvalo
