/*
 * Turns bus requests into calls on the tool broker and reads of the audit store. Each bus method
 * is a small lambda that shares one Components and hands the caller and, where needed, the params
 * to a coroutine, which checks them, awaits the broker or the blocking pool and shapes the JSON
 * reply. The methods for local programs go through LocalCaller, the others straight to the bus.
 * registerMethods prepares the broker first and exposes it on the bus last.
 */
#include "mirvalo_agentd/tools/BrokerAPI.h"

#include "MirvaloProtocol/JSONRPC.h"
#include "MirvaloProtocol/MirvaloJSON.h"
#include "MirvaloRuntime/BlockingPool.h"
#include "MirvaloStore/AuditStore.h"
#include "mirvalo_agentd/tools/ToolInvoker.h"
#include "mirvalo_agentd/trust/LocalCaller.h"

#include <cmath>
#include <limits>
#include <utility>

namespace mirvalo::BrokerAPI {

namespace {

using Params = std::optional<JSONValue>;

// Shared by the registered lambdas and taken by value by the coroutines, so the broker and the
// store outlive a suspended call.
struct Components {
    std::shared_ptr<ToolBroker> broker;
    std::shared_ptr<AuditStore> audit;
};
using Shared = std::shared_ptr<const Components>;

constexpr std::int64_t defaultAuditLimit = 100;

// The result points into params and is valid only as long as they are. It is null without params,
// without the member, or when the member holds no string.
const std::string* textMember(const Params& params, std::string_view key)
{
    const JSONValue* member = params ? params->find(key) : nullptr;
    return member ? member->stringValue() : nullptr;
}

// A refusal of the broker (the reserved owner "platform") leaves as its JSON-RPC error.
Awaitable<void> brokerErrorsAsRPC(Awaitable<void> operation)
{
    try {
        // Awaited inside the try, so an error raised after a suspension is caught too; handing the
        // awaitable back would let it escape.
        co_await std::move(operation);
    } catch (const ToolBroker::BrokerError& error) {
        throw error.rpcError();
    }
}

// "tool.call" and "ctl.tools.call", each refusing malformed params with its own text.
Awaitable<JSONValue> callTool(Shared components, const char* malformed, BusServer::CallerContext caller, Params params)
{
    const std::string* tool = textMember(params, "tool");
    if (!tool) throw JSONRPCError(RPCErrorCode::invalidParams, malformed);
    std::optional<JSONValue> args;
    // params needs no check of its own here, since textMember has just found "tool" in it. The
    // args go on in whatever shape they came.
    if (const JSONValue* given = params->find("args")) args = *given;
    std::optional<std::string> correlationId;
    // Unlike "tool", a correlationId that is not a string is not refused but treated as absent.
    if (const std::string* given = textMember(params, "correlationId")) correlationId = *given;
    // The caller's id and origin come from the connection's context, so nothing in the params can
    // change them.
    co_return co_await components->broker->call(
        caller.clientId, origin(caller), *tool, std::move(args), std::move(correlationId));
}

// The privileged flag is fixed at registration, not asked for by the caller: false for
// "tools.list", true for "ctl.tools.list".
Awaitable<JSONValue> list(Shared components, bool privileged, BusServer::CallerContext caller)
{
    co_return JSONValue(co_await components->broker->list(caller.clientId, privileged));
}

Awaitable<JSONValue> registerTool(Shared components, BusServer::CallerContext caller, Params params)
{
    std::optional<ToolDescriptor> descriptor;
    try {
        // A decoding failure leaves the descriptor empty, so missing params and undecodable ones
        // get the same refusal below.
        if (params) descriptor = ToolDescriptor::decode(MirvaloJSON::toTree(*params));
    } catch (const std::exception&) {
    }
    if (!descriptor) throw JSONRPCError(RPCErrorCode::invalidParams, "tools.register exige un ToolDescriptor");
    // Copied first, because the descriptor is moved into the broker and the reply still needs the
    // name.
    std::string name = descriptor->name;
    co_await brokerErrorsAsRPC(components->broker->registerDynamic(caller.clientId, std::move(*descriptor)));
    co_return JSONValue(JSONValue::Object{{"registered", JSONValue(std::move(name))}});
}

Awaitable<JSONValue> unregisterTool(Shared components, BusServer::CallerContext caller, Params params)
{
    const std::string* name = textMember(params, "name");
    if (!name) throw JSONRPCError(RPCErrorCode::invalidParams, "falta name");
    std::string kept = *name;
    co_await brokerErrorsAsRPC(components->broker->unregisterDynamic(caller.clientId, kept));
    // The name is moved into the reply only after the await, when the broker has finished with it.
    co_return JSONValue(JSONValue::Object{{"unregistered", JSONValue(std::move(kept))}});
}

JSONValue auditRow(const AuditStore::Entry& entry)
{
    return JSONValue::Object{{"caller", JSONValue(entry.caller)}, {"tool", JSONValue(entry.tool)},
        {"origin", JSONValue(entry.origin)}, {"outcome", JSONValue(entry.outcome)},
        {"durationMs", JSONValue(entry.durationMs)}, {"correlationId", JSONValue(entry.correlationId)}};
}

// SQLite blocks: the rows are read on the pool for blocking calls. A store that cannot be read shows no rows.
Awaitable<JSONValue> auditRows(Shared components, BusServer::CallerContext, Params params)
{
    const std::int64_t limit = auditLimit(params);
    // Captures just the store and the number, so the work on the pool does not touch the
    // coroutine's params, and the shared pointer keeps the store alive meanwhile.
    auto read = [audit = components->audit, limit] {
        JSONValue::Array rows;
        try {
            for (const AuditStore::Entry& entry : audit->recent(limit))
                rows.push_back(auditRow(entry));
        } catch (const std::exception&) {
            // Drops the rows gathered before the failure, so a partial list is not returned as if
            // it were complete.
            rows.clear();
        }
        return rows;
    };
    co_return JSONValue(co_await runBlocking(read));
}

Awaitable<JSONValue> trace(Shared components, BusServer::CallerContext, Params params)
{
    const std::string* correlationId = textMember(params, "correlationId");
    if (!correlationId) throw JSONRPCError(RPCErrorCode::invalidParams, "falta correlationId");
    co_return JSONValue(co_await components->broker->trace(*correlationId));
}

// Copies the handlers and leaves the table intact, since registerMethods still has to move the
// descriptors out of it.
ToolInvoker::PlatformHandlers handlersOf(const PlatformTools::Table& tools)
{
    ToolInvoker::PlatformHandlers handlers;
    for (const auto& [name, tool] : tools)
        handlers.emplace(name, tool.handler);
    return handlers;
}

} // namespace

std::string origin(const BusServer::CallerContext& caller)
{
    return LocalCaller::isBound(caller) ? "local" : "agent";
}

std::int64_t auditLimit(const std::optional<JSONValue>& params) noexcept
{
    const JSONValue* member = params ? params->find("limit") : nullptr;
    const std::optional<double> number = member ? member->numberValue() : std::nullopt;
    // NaN compares false with both bounds below and would reach the integer cast, where its
    // conversion is undefined.
    if (!number || std::isnan(*number)) return defaultAuditLimit;
    // 2^63 is the first double beyond the range; anything from there on is held at its edge.
    constexpr double beyond = 9223372036854775808.0;
    if (*number >= beyond) return std::numeric_limits<std::int64_t>::max();
    if (*number <= -beyond) return std::numeric_limits<std::int64_t>::min();
    // 2.9 becomes 2 and -2.9 becomes -2, while 1e300 has already returned the maximum. Zero and
    // negative limits reach the store as they are.
    return static_cast<std::int64_t>(std::trunc(*number));
}

Awaitable<void> registerMethods(std::shared_ptr<BusServer> bus, std::shared_ptr<ToolBroker> broker,
    std::shared_ptr<AuditStore> audit, PlatformTools::Table platformTools, Logger)
{
    // The invoker is in place before the broker learns of a tool. A failure here or in the loop
    // below ends the coroutine before a bus method is registered.
    co_await broker->setInvoker(ToolInvoker::make(bus, handlersOf(platformTools)));
    for (auto& [name, tool] : platformTools)
        co_await broker->registerPlatformTool(std::move(tool.descriptor));

    // broker is moved away here, so its uses through this pointer must stay above.
    auto components = std::make_shared<const Components>(Components{std::move(broker), std::move(audit)});
    using Caller = const BusServer::CallerContext&;
    // The lambda gets the caller by reference but the coroutine copies it, so a suspended call
    // does not depend on the bus keeping the original.
    bus->registerMethod("tool.call", [components](Caller caller, Params params) {
        return callTool(components, "tool.call exige {tool, args}", caller, std::move(params));
    });
    bus->registerMethod("tools.list", [components](Caller caller, Params) { return list(components, false, caller); });
    bus->registerMethod("tools.register",
        [components](Caller caller, Params params) { return registerTool(components, caller, std::move(params)); });
    bus->registerMethod("tools.unregister",
        [components](Caller caller, Params params) { return unregisterTool(components, caller, std::move(params)); });
    LocalCaller::registerMethod(
        *bus, "ctl.tools.list", [components](Caller caller, Params) { return list(components, true, caller); });
    // Runs the same coroutine as "tool.call". Only bound callers get through, so the origin passed
    // to the broker is "local".
    LocalCaller::registerMethod(*bus, "ctl.tools.call", [components](Caller caller, Params params) {
        return callTool(components, "falta tool", caller, std::move(params));
    });
    LocalCaller::registerMethod(*bus, "ctl.tools.audit",
        [components](Caller caller, Params params) { return auditRows(components, caller, std::move(params)); });
    LocalCaller::registerMethod(*bus, "ctl.tools.trace",
        [components](Caller caller, Params params) { return trace(components, caller, std::move(params)); });
}

} // namespace mirvalo::BrokerAPI
