/*
 * Serves the configuration methods of the bus. The handlers share one constant context, take the
 * subject from the parameters or the caller, and leave the work to the configuration manager. A
 * patch goes further: it is applied first, then the service concerned is asked whether it needs a
 * restart, and that restart is awaited before the reply is built.
 */
#include "mirvalo_agentd/configuration/ConfigAPI.h"

#include "MirvaloProtocol/BusMethod.h"
#include "MirvaloProtocol/JSONRPC.h"
#include "MirvaloRuntime/CancelledError.h"

#include <exception>
#include <utility>

namespace mirvalo::ConfigAPI {

namespace {

// The handlers registered on the bus own this context, so a strong reference to the bus here would
// form a cycle and keep it alive.
struct Context {
    std::weak_ptr<BusServer> bus;
    std::shared_ptr<ConfigManager> manager;
    Restart restart;
    Logger logger;
};

// A subject that is not a string is no error: {"subject": 7} from the client "notes" gives
// "notes".
std::string subjectOf(const BusServer::CallerContext& caller, const std::optional<JSONValue>& params)
{
    const JSONValue* subject = params ? params->find("subject") : nullptr;
    const std::string* text = subject ? subject->stringValue() : nullptr;
    return text ? *text : caller.clientId;
}

JSONValue patchOf(const std::optional<JSONValue>& params)
{
    const JSONValue* patch = params ? params->find("patch") : nullptr;
    if (!patch) throw JSONRPCError(RPCErrorCode::invalidParams, "falta patch");
    return *patch;
}

// A ConfigError leaves as its JSON-RPC error; anything else unchanged.
template <class T> Awaitable<T> reportingConfigErrors(Awaitable<T> operation)
{
    // The converted error is kept here and thrown after the handler has ended, so the ConfigError
    // is already released when the JSON-RPC error starts on its way.
    std::optional<JSONRPCError> failure;
    try {
        co_return co_await std::move(operation);
    } catch (const ConfigError& error) {
        failure = error.rpcError();
    }
    throw *failure;
}

Awaitable<JSONValue> get(
    std::shared_ptr<const Context> context, BusServer::CallerContext caller, std::optional<JSONValue> params)
{
    co_return co_await reportingConfigErrors(context->manager->effective(subjectOf(caller, params)));
}

Awaitable<JSONValue> effective(
    std::shared_ptr<const Context> context, BusServer::CallerContext caller, std::optional<JSONValue> params)
{
    co_return co_await reportingConfigErrors(context->manager->effectiveWithProvenance(subjectOf(caller, params)));
}

Awaitable<JSONValue> validate(
    std::shared_ptr<const Context> context, BusServer::CallerContext caller, std::optional<JSONValue> params)
{
    JSONValue patch = patchOf(params);
    co_return co_await context->manager->validate(subjectOf(caller, params), std::move(patch), origin(caller));
}

Awaitable<JSONValue> patch(
    std::shared_ptr<const Context> context, BusServer::CallerContext caller, std::optional<JSONValue> params)
{
    // A missing patch is reported before the bus is looked at. The strong reference taken next is
    // moved into applyAndNotify and keeps the bus alive for the whole request to the service.
    JSONValue change = patchOf(params);
    auto bus = context->bus.lock();
    if (!bus) throw JSONRPCError(RPCErrorCode::serviceUnavailable, "bus cerrado");
    co_return co_await applyAndNotify(context->manager, std::move(bus), context->restart, context->logger,
        subjectOf(caller, params), std::move(change), origin(caller));
}

using Operation
    = Awaitable<JSONValue> (*)(std::shared_ptr<const Context>, BusServer::CallerContext, std::optional<JSONValue>);

// The last member tells of a restart already carried out: the caller passes true only after
// awaiting it.
JSONValue reply(const ConfigApplyResult& result, bool restarted)
{
    return JSONValue::Object{
        {"epoch", JSONValue(result.epoch)}, {"diff", result.diff}, {"restartRequired", JSONValue(restarted)}};
}

} // namespace

ConfigOrigin origin(const BusServer::CallerContext& caller) noexcept
{
    return caller.binding == BusServer::Binding::localProgram ? ConfigOrigin::ui : ConfigOrigin::agent;
}

void registerMethods(
    const std::shared_ptr<BusServer>& bus, std::shared_ptr<ConfigManager> manager, Restart restart, Logger logger)
{
    auto context
        = std::make_shared<const Context>(Context{bus, std::move(manager), std::move(restart), std::move(logger)});
    // Both families of names point to the same functions, so the "platform." prefix does not
    // choose the subject: without a "subject" member it is still the caller's own id.
    const std::pair<std::string_view, Operation> methods[] = {
        {BusMethod::configGet, &get},
        {BusMethod::configEffective, &effective},
        {BusMethod::configValidate, &validate},
        {BusMethod::configPatch, &patch},
        {BusMethod::platformConfigGet, &get},
        {BusMethod::platformConfigEffective, &effective},
        {BusMethod::platformConfigValidate, &validate},
        {BusMethod::platformConfigPatch, &patch},
    };
    for (const auto& [name, operation] : methods) {
        bus->registerMethod(std::string(name),
            [context, operation = operation](const BusServer::CallerContext& caller, std::optional<JSONValue> params) {
                // The operation takes the caller by value, so its coroutine has a copy of its own
                // and does not depend on this reference after it first suspends.
                return operation(context, caller, std::move(params));
            });
    }
}

Awaitable<JSONValue> applyAndNotify(std::shared_ptr<ConfigManager> manager, std::shared_ptr<BusServer> bus,
    Restart restart, Logger logger, std::string id, JSONValue patch, ConfigOrigin origin)
{
    // The id is needed again for the request, the log and the restart, so it is not moved as the
    // patch is. If apply throws, nothing below runs and the service is not told.
    const ConfigApplyResult result = co_await reportingConfigErrors(manager->apply(id, std::move(patch), origin));
    // The subject "platform" is answered at once: no service is asked and no restart follows.
    if (id == "platform") co_return reply(result, false);

    JSONValue::Object change;
    change.emplace("diff", result.diff);
    change.emplace("epoch", JSONValue(result.epoch));
    std::optional<JSONValue> answer;
    try {
        answer = co_await bus->request(id, std::string(BusMethod::configChanged), JSONValue(std::move(change)),
            changedTimeout, BusServer::Binding::service);
    } catch (const CancelledError&) {
        // Cancellation must be caught before the general handler. Swallowed there, it would look
        // like a silent service and the coroutine would go on to reply.
        throw;
    } catch (const std::exception&) {
        // Not connected, silent or failing: the change stays, the service reads it later.
    }
    const JSONValue* asked = answer ? answer->find("restartRequired") : nullptr;
    // No answer, an answer without the member and a value other than true all end here, with false
    // in the reply.
    if (!asked || asked->boolValue() != true) co_return reply(result, false);

    logger.info("config de " + id + " exige restart — reinicio ordenado");
    // An exception from the restart goes to the caller in place of the reply, while the change
    // stays applied.
    co_await restart(id);
    co_return reply(result, true);
}

} // namespace mirvalo::ConfigAPI
