#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "MirvaloBus/BusServer.h"
#include "MirvaloProtocol/ServiceManifest.h"
#include "mirvalo_agentd/trust/DaemonLink.h"

namespace mirvalo::PrivilegedAPI {

// What "privileged.call" asks of the supervisor, which the trust area does not reach itself.
struct Supervision {
    // The manifest of the installed service registered under an id; none for any other id.
    std::function<Awaitable<std::optional<ServiceManifest>>(std::string id)> registeredService;
    // The supervisor's check of a service's process: accepted, bound as the service, only when the caller's peer
    // is that service's current process.
    BusServer::IdentityCheck serviceProcess;
};

// Registers "privileged.call" {op, args?, correlationId?}: a running service asks the daemon for one of the
// operations its manifest declares. In this order: "op" must be a string (else -32602 "privileged.call exige
// {op, args?}"); the caller must be an installed service, and its connection that service's current process,
// in every mode, whatever its hello earned (else -32001 "solo un servicio instalado puede invocar ops
// privilegiadas"): the daemon trusts the service id the agent sends; the operation must be declared (else
// -32001 "<id> no declara <op> en privileges.privilegedOps"). "args" only when an object, else {}; a
// correlation id that is not a string becomes a fresh upper-case UUID. The link's result or error passes
// unchanged; refusals never reach the daemon.
void registerMethod(BusServer& bus, Supervision supervision, std::shared_ptr<DaemonLink> link);

} // namespace mirvalo::PrivilegedAPI
