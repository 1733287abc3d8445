#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "MirvaloBus/BusServer.h"
#include "MirvaloProtocol/JSONValue.h"
#include "mirvalo_agentd/supervision/LogBuffer.h"
#include "mirvalo_agentd/supervision/Supervisor.h"
#include "mirvalo_agentd/supervision/UIHub.h"

namespace mirvalo::CtlAPI {

// Registers "ctl.status", "ctl.list", "ctl.start", "ctl.stop" and "ctl.logs", in that order, each only for
// bound local programs (LocalCaller). The handlers hold the components weakly.
void registerMethods(BusServer& bus, const std::shared_ptr<Supervisor>& supervisor,
    const std::shared_ptr<LogBuffer>& logBuffer, const std::shared_ptr<UIHub>& uiHub);

// How many lines "ctl.logs" answers for its "lines" member: 50 when absent, not a number or not finite; 0 for
// a negative count; at most the 500 a service keeps; else truncated towards zero. Clamped before any
// conversion, so no value is out of range.
std::int64_t lineCount(const std::optional<JSONValue>& params);

} // namespace mirvalo::CtlAPI
