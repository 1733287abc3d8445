/*
 * Answers the control calls on the bus: status reports, starting and stopping a service, and
 * reading its log. A handler that needs parameters checks them first, then turns the weak
 * references in the shared Components into strong ones and awaits the component that does the
 * work. Bad parameters and a component that is gone leave the coroutine as a JSONRPCError.
 * registerMethods ties each function to its bus name through one table; apart from the weak
 * references, nothing is kept here between calls.
 */
#include "mirvalo_agentd/supervision/CtlAPI.h"

#include "MirvaloProtocol/BusMethod.h"
#include "MirvaloProtocol/JSONRPC.h"
#include "mirvalo_agentd/trust/LocalCaller.h"

#include <cmath>

namespace mirvalo::CtlAPI {

namespace {

constexpr std::int64_t defaultLines = 50;

struct Components {
    std::weak_ptr<Supervisor> supervisor;
    std::weak_ptr<LogBuffer> logBuffer;
    std::weak_ptr<UIHub> uiHub;
};

// The result must be held until the component's coroutine is done, in a variable or as a temporary
// of the awaiting expression, because the handlers have no other hold on the component. An expired
// reference becomes a serviceUnavailable error, so callers need no null check.
template <class T> std::shared_ptr<T> reach(const std::weak_ptr<T>& weak)
{
    auto strong = weak.lock();
    if (!strong) throw JSONRPCError(RPCErrorCode::serviceUnavailable, "el agente se está parando");
    return strong;
}

std::string idOf(const std::optional<JSONValue>& params)
{
    // Absent params, a missing member and a member without a string value all end in the same
    // error. An empty string passes.
    const JSONValue* id = params ? params->find("id") : nullptr;
    const std::string* text = id ? id->stringValue() : nullptr;
    if (!text) throw JSONRPCError(RPCErrorCode::invalidParams, "falta id");
    return *text;
}

Awaitable<JSONValue> status(
    std::shared_ptr<const Components> components, BusServer::CallerContext, std::optional<JSONValue>)
{
    auto supervisor = reach(components->supervisor);
    // Both components are reached before the first await, so a call that finds either gone fails
    // before the supervisor is asked. The tray values are read after the reports, not at the same
    // instant.
    auto hub = reach(components->uiHub);
    const std::vector<Supervisor::StatusReport> reports = co_await supervisor->status();
    const UIHub::TrayValues trayValues = co_await hub->trayValuesSnapshot();
    co_return ServiceStatusEncoding::statusPayload(reports, trayValues);
}

Awaitable<JSONValue> list(
    std::shared_ptr<const Components> components, BusServer::CallerContext, std::optional<JSONValue>)
{
    auto supervisor = reach(components->supervisor);
    JSONValue::Array rows;
    for (const Supervisor::StatusReport& report : co_await supervisor->status()) {
        rows.push_back(ServiceStatusEncoding::row(report));
    }
    co_return JSONValue(std::move(rows));
}

JSONValue ok()
{
    return JSONValue::Object{{"ok", true}};
}

Awaitable<JSONValue> start(
    std::shared_ptr<const Components> components, BusServer::CallerContext, std::optional<JSONValue> params)
{
    // Read before the supervisor is reached, so a request without an id gets invalidParams even
    // while the agent is stopping.
    std::string id = idOf(params);
    co_await reach(components->supervisor)->startService(std::move(id));
    co_return ok();
}

Awaitable<JSONValue> stop(
    std::shared_ptr<const Components> components, BusServer::CallerContext, std::optional<JSONValue> params)
{
    std::string id = idOf(params);
    co_await reach(components->supervisor)->stopService(std::move(id));
    co_return ok();
}

Awaitable<JSONValue> logs(
    std::shared_ptr<const Components> components, BusServer::CallerContext caller, std::optional<JSONValue> params)
{
    const std::string id = idOf(params);
    const std::int64_t count = lineCount(params);
    // idOf has already thrown if params is absent, so it can be dereferenced here.
    const JSONValue* follow = params->find("follow");
    auto logBuffer = reach(components->logBuffer);
    // Registered first: a line written after the request is never missed.
    if (follow && follow->boolValue() == true) co_await logBuffer->follow(caller.clientId, id);
    JSONValue::Array lines;
    // A line appended between the two awaits can reach the client both as a push and in this
    // answer. With "lines" at 0 the answer is empty, yet the follow stands.
    for (std::string& line : co_await logBuffer->recent(id, count))
        lines.emplace_back(std::move(line));
    co_return JSONValue(std::move(lines));
}

using Operation
    = Awaitable<JSONValue> (*)(std::shared_ptr<const Components>, BusServer::CallerContext, std::optional<JSONValue>);

} // namespace

std::int64_t lineCount(const std::optional<JSONValue>& params)
{
    const JSONValue* member = params ? params->find("lines") : nullptr;
    const std::optional<double> number = member ? member->numberValue() : std::nullopt;
    // Tested before the range checks, so infinity gives 50, not 500. After it, 12.9 gives 12, -0.5
    // gives 0 and 1e300 gives 500.
    if (!number || !std::isfinite(*number)) return defaultLines;
    constexpr auto kept = static_cast<double>(LogBuffer::linesPerService);
    if (*number < 0) return 0;
    if (*number > kept) return static_cast<std::int64_t>(LogBuffer::linesPerService);
    return static_cast<std::int64_t>(*number);
}

void registerMethods(BusServer& bus, const std::shared_ptr<Supervisor>& supervisor,
    const std::shared_ptr<LogBuffer>& logBuffer, const std::shared_ptr<UIHub>& uiHub)
{
    auto components = std::make_shared<const Components>(Components{supervisor, logBuffer, uiHub});
    const std::pair<std::string_view, Operation> methods[] = {
        {BusMethod::Ctl::status, &status},
        {BusMethod::Ctl::list, &list},
        {BusMethod::Ctl::start, &start},
        {BusMethod::Ctl::stop, &stop},
        {BusMethod::Ctl::logs, &logs},
    };
    for (const auto& [name, operation] : methods) {
        // The handler copies the function pointer into its capture because the table ends with
        // registerMethods. components is passed on by value, so the frame of a suspended operation
        // keeps it alive.
        LocalCaller::registerMethod(bus, std::string(name),
            [components, operation = operation](
                const BusServer::CallerContext& caller, std::optional<JSONValue> params) {
                return operation(components, caller, std::move(params));
            });
    }
}

} // namespace mirvalo::CtlAPI
