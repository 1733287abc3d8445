#pragma once

// The application's registration of the platform's two jobs on the launch layer
// (MirvaloPlatform/LaunchManager.h): the agent as a user unit, once per start outside development
// mode, and the daemon as a system unit. Nothing here unregisters; the control tool does that by
// the same names. Free of Qt. Every call reads the status fresh; nothing is kept between calls.

#include <filesystem>
#include <optional>
#include <string>

#include "MirvaloPlatform/LaunchManager.h"
#include "MirvaloRuntime/Logger.h"

namespace mirvalo {

// The log of both jobs: "net.kelvandor.mirvalo.app", category "launchd".
Logger launchdLogger();

namespace AgentServiceManager {

// "net.kelvandor.mirvalo.agentd".
LaunchJob job();

// Waiting for approval: logged, returned, nothing registered. Enabled: returned silently. Any
// other status: one registration (its success or its failure logged, the failure goes no
// further), then the status read again.
int registerIfNeeded(LaunchManager& launch, const Logger& logger = launchdLogger());

} // namespace AgentServiceManager

namespace DaemonServiceManager {

// "net.kelvandor.mirvalo.daemon".
LaunchJob job();

// The agent's rule for the daemon's job, with the daemon's messages.
int registerIfNeeded(LaunchManager& launch, const Logger& logger = launchdLogger());

// "notRegistered", "enabled", "requiresApproval", "notFound", or "otro(N)".
std::string describe(int status);

// The five lines of the diagnostic report, joined by line feeds, none at the end: the property
// list, the bundle, the status before, the outcome of one registration made whatever that
// status was, and the status after. Never fails.
std::string probe(LaunchManager& launch, const std::filesystem::path& bundle);

// The folder the report names: the main bundle, else the running program's folder.
std::filesystem::path reportedBundle();

} // namespace DaemonServiceManager

} // namespace mirvalo
