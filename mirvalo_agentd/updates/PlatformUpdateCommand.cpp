/*
 * Answers the platform update command and ends the agent once an applier has been started. The
 * handler checks the parameters, lets the gate keep the update for later or wave it through, and
 * awaits the launch only in the second case. A deferred update enters by the same launch function,
 * with the url and digest stored in it. The launch path awaits the updater before it starts the
 * exit task, so an error thrown on the way leaves the agent running.
 */
#include "mirvalo_agentd/updates/PlatformUpdateCommand.h"

#include <csignal>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>

#include "MirvaloPlatform/ProcessHandle.h"
#include "MirvaloProtocol/JSONRPC.h"
#include "MirvaloRuntime/CancelledError.h"
#include "MirvaloRuntime/Sleep.h"
#include "mirvalo_agentd/updates/PlatformUpdater.h"
#include "mirvalo_agentd/updates/ServiceInstaller.h"

namespace mirvalo::PlatformUpdateCommand {

namespace {

Awaitable<void> exitAfter(Stop stop, std::chrono::milliseconds delay)
{
    try {
        co_await sleepFor(delay);
    } catch (...) {
        // A cancelled wait stops the agent at once.
    }
    stop();
}

// The pointer leads into `params` and holds only while that value lives unchanged. Null stands
// both for a missing key and for params that are no object, so callers need a single test.
const JSONValue* member(const JSONValue& params, const char* name)
{
    const JSONValue::Object* object = params.objectValue();
    if (!object) return nullptr;
    const auto found = object->find(name);
    return found == object->end() ? nullptr : &found->second;
}

} // namespace

Task<void> startExitTask(const Executor& executor, Stop stop, std::chrono::milliseconds delay)
{
    return spawn(executor, exitAfter(std::move(stop), delay));
}

Awaitable<JSONValue> launchApplierAndExit(std::shared_ptr<PlatformUpdater> updater, Stop stop, std::string url,
    std::string sha256)
{
    JSONValue reply = co_await updater->stageAndLaunchApplier(std::move(url), std::move(sha256));
    (void)startExitTask(co_await boost::asio::this_coro::executor, std::move(stop));
    co_return reply;
}

void terminateThisProcess()
{
    // When no handle on the own process can be opened, no signal is sent and the call returns
    // normally.
    if (const auto self = ProcessHandle::open(::getpid())) self->sendSignal(SIGTERM);
}

Awaitable<JSONValue> handle(Gate gate, LaunchAndExit launch, JSONValue params)
{
    const JSONValue* url = member(params, "url");
    const JSONValue* sha256 = member(params, "sha256");
    // A value of the wrong type counts as missing: {"url": 5, "sha256": "ab"} gets the same
    // refusal as an empty object.
    if (!url || !url->stringValue() || !sha256 || !sha256->stringValue())
        throw JSONRPCError(RPCErrorCode::invalidParams, "platform.update exige {url, sha256}");
    std::optional<std::string> channel;
    // Optional parameters are lenient: a channel or force of the wrong type is ignored, so
    // {"force": "yes"} leaves force false.
    if (const JSONValue* given = member(params, "channel"); given && given->stringValue()) channel = *given->stringValue();
    bool force = false;
    if (const JSONValue* given = member(params, "force"); given && given->boolValue()) force = *given->boolValue();

    UpdateGovernor::PendingUpdate update{.kind = UpdateGovernor::PendingUpdate::Kind::platform,
        .url = *url->stringValue(), .sha256 = *sha256->stringValue(), .expectedId = std::nullopt,
        .allowDowngrade = false};
    try {
        // The gate takes the update by value, so `update` is still whole when its strings are
        // moved into the launch below.
        if (std::optional<JSONValue> deferred = co_await gate(update, channel, force)) co_return std::move(*deferred);
        co_return co_await launch(std::move(update.url), std::move(update.sha256));
    } catch (const PlatformUpdater::PlatformUpdateError& error) {
        throw error.rpcError();
    } catch (const ServiceInstaller::InstallError& error) {
        throw JSONRPCError(RPCErrorCode::invalidParams, error.description());
    } catch (const UpdateGovernor::PolicyError& error) {
        throw error.rpcError();
    }
}

Awaitable<void> applyDeferred(LaunchAndExit launch, UpdateGovernor::PendingUpdate update)
{
    (void)co_await launch(std::move(update.url), std::move(update.sha256));
}

} // namespace mirvalo::PlatformUpdateCommand
