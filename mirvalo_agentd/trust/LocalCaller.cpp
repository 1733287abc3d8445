/*
 * Puts a binding test in front of a bus handler. The registered wrapper starts `gated`, which
 * throws accessDenied for a caller not bound as a local program and otherwise passes caller and
 * params on to the handler.
 */
#include "mirvalo_agentd/trust/LocalCaller.h"

#include "MirvaloProtocol/JSONRPC.h"

#include <memory>

namespace mirvalo::LocalCaller {

bool isBound(const BusServer::CallerContext& caller) noexcept
{
    return caller.binding == BusServer::Binding::localProgram;
}

namespace {

Awaitable<JSONValue> gated(std::shared_ptr<const BusServer::Handler> handler, std::string method,
    const BusServer::CallerContext& caller, std::optional<JSONValue> params)
{
    if (!isBound(caller)) {
        throw JSONRPCError(
            RPCErrorCode::accessDenied, "solo una interfaz local (mirvaloctl o la app) puede invocar " + method);
    }
    co_return co_await (*handler)(caller, std::move(params));
}

} // namespace

void registerMethod(BusServer& bus, std::string method, BusServer::Handler handler)
{
    // Shared so that each call's coroutine frame can hold the handler by pointer instead of
    // copying the function and whatever it captures.
    auto shared = std::make_shared<const BusServer::Handler>(std::move(handler));
    // The coroutine keeps its own copies: the wrapper may be replaced while a call runs.
    bus.registerMethod(
        method, [method, shared](const BusServer::CallerContext& caller, std::optional<JSONValue> params) {
            return gated(shared, method, caller, std::move(params));
        });
}

} // namespace mirvalo::LocalCaller
