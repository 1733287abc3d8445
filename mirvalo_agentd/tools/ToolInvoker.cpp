/*
 * Builds the function the broker calls to run a resolved tool. `make` puts the bus, the handler
 * table and the timeout into one shared, constant `Settings`. The returned closure routes by
 * owner: platform tools run a handler directly, the others become a request on the bus.
 */
#include "mirvalo_agentd/tools/ToolInvoker.h"

#include "MirvaloProtocol/JSONRPC.h"

namespace mirvalo::ToolInvoker {

namespace {

struct Settings {
    // Weak, so the invoker does not keep the bus alive; `askOwner` locks it and holds it until the
    // answer is in.
    std::weak_ptr<BusServer> bus;
    PlatformHandlers handlers;
    std::chrono::steady_clock::duration timeout;
};

Awaitable<JSONValue> runPlatformTool(std::shared_ptr<const Settings> settings, ToolBroker::Invocation invocation)
{
    const auto found = settings->handlers.find(invocation.tool);
    if (found == settings->handlers.end()) {
        throw JSONRPCError(RPCErrorCode::methodNotFound, "platform tool " + invocation.tool);
    }
    BusServer::CallerContext platform;
    platform.clientId = "platform";
    co_return co_await found->second(platform, std::move(invocation.args));
}

Awaitable<JSONValue> askOwner(std::shared_ptr<const Settings> settings, ToolBroker::Invocation invocation)
{
    std::shared_ptr<BusServer> bus = settings->bus.lock();
    if (!bus) throw JSONRPCError(RPCErrorCode::serviceUnavailable, "cliente no conectado: " + invocation.owner);
    JSONValue::Object params{
        {"tool", JSONValue(invocation.tool)}, {"correlationId", JSONValue(invocation.correlationId)}};
    if (invocation.args) params["args"] = std::move(*invocation.args);
    // A service's id is its own only on the connection of the process the supervisor started.
    std::optional<BusServer::Binding> required;
    if (invocation.ownerFromManifest) required = BusServer::Binding::service;
    co_return co_await bus->request(
        invocation.owner, "tool.call", JSONValue(std::move(params)), settings->timeout, required);
}

} // namespace

ToolBroker::Invoker make(
    std::weak_ptr<BusServer> bus, PlatformHandlers handlers, std::chrono::steady_clock::duration timeout)
{
    auto settings = std::make_shared<const Settings>(Settings{std::move(bus), std::move(handlers), timeout});
    // Not itself a coroutine: it hands `settings` by value to the one it starts, so a running call
    // does not depend on the closure's lifetime.
    return [settings](ToolBroker::Invocation invocation) -> Awaitable<JSONValue> {
        if (invocation.owner == "platform") return runPlatformTool(settings, std::move(invocation));
        return askOwner(settings, std::move(invocation));
    };
}

} // namespace mirvalo::ToolInvoker
