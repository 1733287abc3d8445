#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "MirvaloBus/BusServer.h"
#include "MirvaloProtocol/JSONValue.h"
#include "MirvaloRuntime/Logger.h"
#include "MirvaloRuntime/Task.h"
#include "mirvalo_agentd/tools/PlatformTools.h"
#include "mirvalo_agentd/tools/ToolBroker.h"

namespace mirvalo {

class AuditStore;

// The tool broker on the bus.
namespace BrokerAPI {

// The tool origin of a bus caller: "local" only for a caller the hello identity check bound as one of the
// platform's local programs, "agent" for every other (an unbound "mirvaloctl-" id too). Never "cc".
std::string origin(const BusServer::CallerContext& caller);

// The "limit" of "ctl.tools.audit": a number truncated toward zero, held inside the 64-bit range; 100 without
// params, without the member or for a member that is no number.
std::int64_t auditLimit(const std::optional<JSONValue>& params) noexcept;

// Gives the broker its invoker over the platform tools and the bus, registers the platform tools, then registers
// "tool.call", "tools.list", "tools.register", "tools.unregister", "ctl.tools.list", "ctl.tools.call",
// "ctl.tools.audit" and "ctl.tools.trace" in this order. The four "ctl." methods answer only a caller bound as a
// local program. The caller of every method is the connection's client id; the broker's errors pass unchanged.
// Before the bus starts.
Awaitable<void> registerMethods(std::shared_ptr<BusServer> bus, std::shared_ptr<ToolBroker> broker,
    std::shared_ptr<AuditStore> audit, PlatformTools::Table platformTools, Logger logger);

} // namespace BrokerAPI

} // namespace mirvalo
