#pragma once

#include <memory>
#include <string>

#include "MirvaloProtocol/JSONValue.h"
#include "MirvaloRuntime/Executor.h"
#include "MirvaloRuntime/Logger.h"
#include "mirvalo_agentd/updates/UpdateGovernor.h"

namespace mirvalo {

class ServiceUpdater;

// The control centre's "service.update" command and the service branch of the governor's deferred apply.
namespace ServiceUpdateCommand {

// Checks the params ({url, sha256, id?, allowDowngrade?, channel?, force?}), refuses allowDowngrade without
// approved dual control (-32001) before anything else happens, asks the governor's gate (a deferral is the
// reply), then updates. The updater's and the installer's errors become -32602 with their text, the governor's
// refusals -32001; any other error passes on unchanged.
Awaitable<JSONValue> handle(JSONValue params, bool dualControlApproved, std::shared_ptr<UpdateGovernor> governor,
                            std::shared_ptr<const ServiceUpdater> updater);

// Applies a deferred service update; a failure is logged ("update diferido falló al aplicarse: <text>").
Awaitable<void> applyDeferred(UpdateGovernor::PendingUpdate update, std::shared_ptr<const ServiceUpdater> updater,
                              Logger logger);

} // namespace ServiceUpdateCommand

} // namespace mirvalo
