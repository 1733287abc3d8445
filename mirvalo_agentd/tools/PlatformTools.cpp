/*
 * Builds the table of platform tools, pairing each descriptor with a bus handler. The operations
 * are coroutines of one signature, so a single kind of lambda can forward to them through a
 * function pointer, and they share one Components. At a call the operation picks its subject and
 * patch from the args, asks the supervisor, the configuration manager or the uninstall function,
 * and returns the answer as JSON. Nothing runs while the table is built except the decoding of the
 * input schemas.
 */
#include "mirvalo_agentd/tools/PlatformTools.h"

#include "MirvaloProtocol/Handshake.h"
#include "MirvaloProtocol/JSONRPC.h"
#include "MirvaloProtocol/MirvaloJSON.h"
#include "MirvaloProtocol/ServiceState.h"
#include "mirvalo_agentd/configuration/ConfigError.h"
#include "mirvalo_agentd/configuration/ConfigManager.h"
#include "mirvalo_agentd/supervision/Supervisor.h"

#include <algorithm>
#include <utility>

namespace mirvalo::PlatformTools {

namespace {

using Args = std::optional<JSONValue>;

struct Components {
    // Weakly: the supervisor holds the bus, and the bus these tools through the broker's methods.
    std::weak_ptr<Supervisor> supervisor;
    std::shared_ptr<ConfigManager> configManager;
    // May be empty; startUninstall tests it before calling.
    Uninstall uninstall;
};
using Shared = std::shared_ptr<const Components>;

// Runs while all() builds the table, so a mistake in one of the schema texts below shows up then
// and not at a tool call.
SchemaNode schema(std::string_view json)
{
    return SchemaNode::decode(MirvaloJSON::parse(json));
}

constexpr std::string_view noArguments = R"({"type": "object", "properties": {}})";
// "subject" is not listed as required, because subjectOf has a fallback for it.
constexpr std::string_view subjectOnly = R"({"type": "object", "properties": {
    "subject": {"type": "string", "description": "serviceId o 'platform'", "x-risk": "safe"}}})";
constexpr std::string_view subjectAndPatch = R"({"type": "object", "properties": {
    "subject": {"type": "string", "description": "serviceId o 'platform'", "x-risk": "safe"},
    "patch": {"type": "object", "description": "JSON Merge Patch", "x-risk": "safe"}}, "required": ["patch"]})";

// A "subject" that is present but not a string is not refused: it falls back to the client id just
// as a missing one does.
std::string subjectOf(const BusServer::CallerContext& caller, const Args& args)
{
    const JSONValue* subject = args ? args->find("subject") : nullptr;
    const std::string* text = subject ? subject->stringValue() : nullptr;
    return text ? *text : caller.clientId;
}

// The broker has checked the args against the schema already; this holds for a handler called any other way.
JSONValue patchOf(const Args& args)
{
    const JSONValue* patch = args ? args->find("patch") : nullptr;
    if (!patch) throw JSONRPCError(RPCErrorCode::invalidParams, "falta patch");
    return *patch;
}

// A ConfigError leaves as its JSON-RPC error; any other failure unchanged.
template <class T> Awaitable<T> asRPCError(Awaitable<T> operation)
{
    try {
        // The await has to stay inside the try: returning the operation itself would let a
        // ConfigError thrown later pass untranslated.
        co_return co_await std::move(operation);
    } catch (const ConfigError& error) {
        throw error.rpcError();
    }
}

Awaitable<JSONValue> status(Shared components, BusServer::CallerContext, Args)
{
    // The locked pointer is held to the end of the coroutine, so the supervisor cannot be
    // destroyed during the await. Null means it is already gone, which is answered as an
    // unavailable service.
    std::shared_ptr<Supervisor> supervisor = components->supervisor.lock();
    if (!supervisor) throw JSONRPCError(RPCErrorCode::serviceUnavailable, "supervisor detenido");
    std::vector<Supervisor::StatusReport> reports = co_await supervisor->status();
    // Makes the order of the reply depend on the ids alone, not on the order in which the
    // supervisor reports its services.
    std::sort(reports.begin(), reports.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    JSONValue::Array services;
    for (const Supervisor::StatusReport& report : reports) {
        services.emplace_back(JSONValue::Object{{"id", JSONValue(report.id)},
            {"state", JSONValue(std::string(rawValue(report.state)))}, {"version", JSONValue(report.version)}});
    }
    co_return JSONValue(JSONValue::Object{
        {"platformVersion", JSONValue(std::string(MirvaloProtocolInfo::protocolVersion))},
        {"services", JSONValue(std::move(services))}});
}

Awaitable<JSONValue> configGet(Shared components, BusServer::CallerContext caller, Args args)
{
    co_return co_await asRPCError(components->configManager->effective(subjectOf(caller, args)));
}

Awaitable<JSONValue> configEffective(Shared components, BusServer::CallerContext caller, Args args)
{
    co_return co_await asRPCError(components->configManager->effectiveWithProvenance(subjectOf(caller, args)));
}

Awaitable<JSONValue> configValidate(Shared components, BusServer::CallerContext caller, Args args)
{
    // Taken first, so a call without a patch is refused before the configuration manager is asked
    // anything.
    JSONValue patch = patchOf(args);
    co_return co_await components->configManager->validate(subjectOf(caller, args), std::move(patch), ConfigOrigin::agent);
}

Awaitable<JSONValue> configPatch(Shared components, BusServer::CallerContext caller, Args args)
{
    JSONValue patch = patchOf(args);
    // The wrapper covers only the manager's work; patchOf already throws a JSON-RPC error of its
    // own.
    const ConfigApplyResult result = co_await asRPCError(
        components->configManager->apply(subjectOf(caller, args), std::move(patch), ConfigOrigin::agent));
    co_return JSONValue(JSONValue::Object{{"epoch", JSONValue(result.epoch)}, {"diff", result.diff}});
}

Awaitable<JSONValue> startUninstall(Shared components, BusServer::CallerContext, Args)
{
    // Calling an empty std::function would throw std::bad_function_call, so its absence gets a
    // readable refusal instead.
    if (!components->uninstall) throw JSONRPCError(RPCErrorCode::internalError, "desinstalación no disponible");
    co_return co_await components->uninstall();
}

using Operation = Awaitable<JSONValue> (*)(Shared, BusServer::CallerContext, Args);

} // namespace

Table all(std::shared_ptr<Supervisor> supervisor, std::shared_ptr<ConfigManager> configManager, Uninstall uninstall)
{
    // The shared pointer turns into a weak one here, so the table does not keep the supervisor
    // alive once this function's own parameter is gone. The configuration manager, by contrast, is
    // co-owned by the handlers.
    auto components =
        std::make_shared<const Components>(Components{supervisor, std::move(configManager), std::move(uninstall)});
    // One row per tool. The name serves as both table key and descriptor name, which keeps the two
    // equal.
    const struct {
        const char* name;
        const char* description;
        std::string_view inputSchema;
        Operation operation;
    } tools[] = {
        {"platform.status", "Estado de la plataforma y sus servicios", noArguments, &status},
        {"platform.config.get", "Config efectiva de un sujeto", subjectOnly, &configGet},
        {"platform.config.effective", "Config efectiva con procedencia por valor", subjectOnly, &configEffective},
        {"platform.config.validate", "Dry-run de un parche: veredicto + impacto", subjectAndPatch, &configValidate},
        {"platform.config.patch", "Aplica un JSON Merge Patch", subjectAndPatch, &configPatch},
        {"platform.uninstall",
            "Desinstala la plataforma de esta máquina (código y launchd; los datos se conservan). Irreversible sin "
            "reinstalar. La ruta se decide sola: user-space o vía mirvalod si es instalación de máquina.",
            noArguments, &startUninstall},
    };
    Table table;
    for (const auto& tool : tools) {
        // The function pointer is captured by value because the tools array is local and gone when
        // the handler runs. Copying components into each handler keeps them alive as long as one
        // handler exists.
        BusServer::Handler handler = [components, operation = tool.operation](
                                         const BusServer::CallerContext& caller, Args args) {
            return operation(components, caller, std::move(args));
        };
        // emplace keeps the first entry for a name, so a second row with the same name would be
        // dropped silently. The map orders by name: walking it gives "platform.config.effective"
        // first, although "platform.status" heads the array.
        table.emplace(tool.name,
            Tool{ToolDescriptor{tool.name, tool.description, schema(tool.inputSchema)}, std::move(handler)});
    }
    return table;
}

} // namespace mirvalo::PlatformTools
