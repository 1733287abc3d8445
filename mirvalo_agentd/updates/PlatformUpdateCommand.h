#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "MirvaloProtocol/JSONValue.h"
#include "MirvaloRuntime/Executor.h"
#include "MirvaloRuntime/Task.h"
#include "mirvalo_agentd/updates/UpdateGovernor.h"

// The control centre's "platform.update" and the agent's exit after a platform handover: the command's handler,
// the deferred apply the governor runs for it, and the exit task that stops the agent once the applier runs.
namespace mirvalo {
class PlatformUpdater;
}

namespace mirvalo::PlatformUpdateCommand {

// How long the agent lives on after its applier started, so that the command's acknowledgement leaves first.
inline constexpr std::chrono::milliseconds exitDelay{500};

// Stops the agent (in the agent: SIGTERM to its own process, which takes the orderly stop).
using Stop = std::function<void()>;
// The governor's gate: nothing to apply now, or the deferral's reply.
using Gate = std::function<Awaitable<std::optional<JSONValue>>(
    UpdateGovernor::PendingUpdate update, std::optional<std::string> releaseChannel, bool force)>;
// Stages the artifact, starts its applier and, once it runs, the exit task; gives the staging reply.
using LaunchAndExit = std::function<Awaitable<JSONValue>(std::string url, std::string sha256)>;

// Starts the exit task on `executor`: a task of its own that waits `delay` on the monotonic clock and then calls
// `stop`, at once when its wait is cancelled. Returns without waiting for it.
Task<void> startExitTask(const Executor& executor, Stop stop, std::chrono::milliseconds delay = exitDelay);

// `updater`'s stageAndLaunchApplier; once the applier runs, the exit task on the calling task's executor. Gives
// the staging reply without waiting for the exit task. A failure starts no exit task: the agent runs on.
Awaitable<JSONValue> launchApplierAndExit(std::shared_ptr<PlatformUpdater> updater, Stop stop, std::string url,
    std::string sha256);

// SIGTERM to this process.
void terminateThisProcess();

// The command: params an object with "url" and "sha256" strings, else -32602 "platform.update exige {url,
// sha256}"; "channel" when a string, "force" when a Boolean (else false). A deferral's reply is the result;
// otherwise `launch`'s. The platform updater's and the installer's errors become -32602 with their description,
// the governor's refusals -32001; any other error passes on.
Awaitable<JSONValue> handle(Gate gate, LaunchAndExit launch, JSONValue params);

// The governor's deferred apply of a platform update: `launch` with its url and sha256, the reply dropped.
Awaitable<void> applyDeferred(LaunchAndExit launch, UpdateGovernor::PendingUpdate update);

} // namespace mirvalo::PlatformUpdateCommand
