#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "MirvaloBus/BusServer.h"
#include "mirvalo_agentd/tools/ToolBroker.h"

namespace mirvalo::ToolInvoker {

// A platform tool's handler: called like a bus method, with the context of the caller "platform".
using PlatformHandler = BusServer::Handler;
using PlatformHandlers = std::map<std::string, PlatformHandler, std::less<>>;

inline constexpr std::chrono::seconds defaultTimeout{30};

// The broker's invoker. A tool of the owner "platform" runs its handler from `handlers` (none: -32601 "platform tool
// <name>") with a caller context whose client id is "platform", without capabilities, session or credentials, so no
// handler ever sees the real caller. Any other tool goes to its owner as the request "tool.call" {"tool", "args" (only
// when the caller gave args), "correlationId"} with `timeout`; an owner whose manifest was registered is reached only
// on a connection bound as that service. The bus's failures pass unchanged: -32002 "cliente no conectado: <owner>"
// (also once the bus is gone), the owner's error, a time-out or a closed connection.
ToolBroker::Invoker make(std::weak_ptr<BusServer> bus, PlatformHandlers handlers,
    std::chrono::steady_clock::duration timeout = defaultTimeout);

} // namespace mirvalo::ToolInvoker
