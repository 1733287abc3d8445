#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "MirvaloBus/BusServer.h"
#include "MirvaloProtocol/JSONValue.h"
#include "MirvaloRuntime/Logger.h"
#include "MirvaloRuntime/Task.h"
#include "mirvalo_agentd/configuration/ConfigManager.h"
#include "mirvalo_agentd/configuration/ConfigOrigin.h"

namespace mirvalo::ConfigAPI {

// Stops a service, then starts it again, both awaited: the restart a service asks for in its answer to
// "config.changed". The agent hands the supervisor's two steps.
using Restart = std::function<Awaitable<void>(std::string id)>;

// How long a service has to answer "config.changed".
inline constexpr std::chrono::seconds changedTimeout{5};

// The configuration origin of a bus caller: ui only for a caller the hello identity check bound as one of the
// platform's local programs, agent for every other (an unbound "mirvaloctl-" id too).
ConfigOrigin origin(const BusServer::CallerContext& caller) noexcept;

// Registers "config.get", "config.effective", "config.validate", "config.patch", then the same four beginning
// with "platform.", bound to the very same handlers. The subject is the member "subject" when it is a string,
// else the caller's own client id; validate and patch take the member "patch" (any value, null included) and
// fail with -32602 "falta patch" without it. The handlers hold the bus weakly.
void registerMethods(
    const std::shared_ptr<BusServer>& bus, std::shared_ptr<ConfigManager> manager, Restart restart, Logger logger);

// Applies a change, then tells the service of a service subject with "config.changed" {diff, epoch} (5 s;
// only to a connection bound as that service), outside the manager, diff {} included. Only an object answer
// whose "restartRequired" is true restarts the service, and the reply says so; any failure of the request
// leaves the change applied, logs nothing and replies false. Reply {"epoch", "diff", "restartRequired"}. A
// ConfigError is thrown as its JSON-RPC error.
Awaitable<JSONValue> applyAndNotify(std::shared_ptr<ConfigManager> manager, std::shared_ptr<BusServer> bus,
    Restart restart, Logger logger, std::string id, JSONValue patch, ConfigOrigin origin);

} // namespace mirvalo::ConfigAPI
