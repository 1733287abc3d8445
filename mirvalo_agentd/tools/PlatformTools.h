#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "MirvaloBus/BusServer.h"
#include "MirvaloProtocol/ServiceManifest.h"

namespace mirvalo {

class ConfigManager;
class Supervisor;

// The platform's own tools, owned by "platform": its status and its configuration, read and changed through the
// same tool-call road as any service's tools (access list, argument check, spans, audit).
namespace PlatformTools {

// One tool: what the broker lists and checks, and the handler the invoker runs. A handler is called like a bus
// method, with the caller context the invoker makes ("platform", never the real caller) and the tool's args.
struct Tool {
    ToolDescriptor descriptor;
    BusServer::Handler handler;
};

// Keyed by the tool's name, which is also its descriptor's name.
using Table = std::map<std::string, Tool, std::less<>>;

// The platform uninstall as "platform.uninstall" starts it: its reply, or its failure as the tool answers it
// (PlatformUninstaller::toolOperation, whose area lies above this one).
using Uninstall = std::function<Awaitable<JSONValue>()>;

// "platform.status", "platform.config.get", "platform.config.effective", "platform.config.validate",
// "platform.config.patch" and "platform.uninstall" (its args ignored). The subject of a configuration tool is the string "subject" of the args, else the
// context's client id ("platform" under the broker). Validate and patch act with the origin agent, whoever called:
// a patch never touches more than the policy allows a service, and "config.changed" is never sent. Builds the
// table only.
Table all(std::shared_ptr<Supervisor> supervisor, std::shared_ptr<ConfigManager> configManager, Uninstall uninstall);

} // namespace PlatformTools

} // namespace mirvalo
