/*
 * Takes a service's request for a privileged operation through a series of tests and hands it to
 * the daemon link. The supervisor is asked twice, first for the manifest under the caller's id and
 * then about the process behind the connection. Any test that fails throws before the link is
 * touched.
 */
#include "mirvalo_agentd/trust/PrivilegedAPI.h"

#include <algorithm>

#include "MirvaloProtocol/JSONRPC.h"
#include "MirvaloRuntime/UUID.h"

namespace mirvalo::PrivilegedAPI {

namespace {

constexpr const char* method = "privileged.call";

JSONRPCError notAService()
{
    return JSONRPCError(RPCErrorCode::accessDenied, "solo un servicio instalado puede invocar ops privilegiadas");
}

Awaitable<JSONValue> handle(std::shared_ptr<const Supervision> supervision, std::shared_ptr<DaemonLink> link,
    const BusServer::CallerContext& caller, std::optional<JSONValue> params)
{
    const JSONValue* op = params ? params->find("op") : nullptr;
    // Passing this test also shows that `params` is set, which the lookups further down rely on
    // when they dereference it.
    if (!op || !op->stringValue()) throw JSONRPCError(RPCErrorCode::invalidParams, "privileged.call exige {op, args?}");
    const std::string operation = *op->stringValue();

    const std::optional<ServiceManifest> manifest = co_await supervision->registeredService(caller.clientId);
    if (!manifest) throw notAService();
    const BusServer::IdentityDecision process = co_await supervision->serviceProcess(caller);
    // Acceptance alone is not enough: a decision accepted with another binding is refused too.
    if (!process.isAccepted() || process.binding() != BusServer::Binding::service) throw notAService();

    const std::vector<std::string>& declared = manifest->privileges.privilegedOps;
    // Whole strings are compared, so declaring "a.b" does not cover "a.b.c".
    if (std::find(declared.begin(), declared.end(), operation) == declared.end()) {
        throw JSONRPCError(RPCErrorCode::accessDenied,
            caller.clientId + " no declara " + operation + " en privileges.privilegedOps");
    }

    const JSONValue* args = params->find("args");
    JSONValue::Object arguments = args && args->objectValue() ? *args->objectValue() : JSONValue::Object();
    const JSONValue* correlation = params->find("correlationId");
    std::string correlationId = correlation && correlation->stringValue() ? *correlation->stringValue() : uuidString();

    // The service id is the caller's own id, tested above, and is not read from the params.
    co_return co_await link->call(operation, std::move(arguments), caller.clientId, std::move(correlationId));
}

} // namespace

void registerMethod(BusServer& bus, Supervision supervision, std::shared_ptr<DaemonLink> link)
{
    auto shared = std::make_shared<const Supervision>(std::move(supervision));
    bus.registerMethod(method, [shared, link](const BusServer::CallerContext& caller, std::optional<JSONValue> params) {
        return handle(shared, link, caller, std::move(params));
    });
}

} // namespace mirvalo::PrivilegedAPI
