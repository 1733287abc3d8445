#pragma once

#include <optional>
#include <string>

#include "MirvaloBus/BusServer.h"
#include "MirvaloPlatform/CodeSigning.h"
#include "MirvaloRuntime/Logger.h"

namespace mirvalo::HelloIdentity {

// The bus's one identity check of a hello. The ids "platform" and "cc", under which the agent itself calls
// tools, are refused first, in every mode, with "id de cliente reservado: <client id>". An id that starts
// with "mirvaloctl-" or "mirvalo-app-" claims to be one of the platform's own programs: it is accepted, bound
// as a local program, only when the peer process is signed by `ownTeam`, the team of the agent's own program
// (none: nobody is). Any other id is left to `serviceCheck` (none: accepted unbound), which binds service ids
// to the processes the supervisor started, in every mode. A refusal reads "identidad no verificada: <client
// id>". When `enforce` is false (development) a local program's failed signature check is only logged, as a
// warning on `logger`, and the claim keeps its kind.
BusServer::IdentityCheck identityCheck(BusServer::IdentityCheck serviceCheck, std::optional<std::string> ownTeam,
    bool enforce, Logger logger, CodeSigning codeSigning);

// The Team ID of the running program's own signature, when it carries a valid one.
std::optional<std::string> ownTeam(const CodeSigning& codeSigning);

} // namespace mirvalo::HelloIdentity
