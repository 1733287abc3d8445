/*
 * Carries grant tables and single privileged operations to the daemon, one exchange at a time. The
 * public calls wrap a private coroutine in `detached`, which runs it as a task on the strand; that
 * coroutine takes its turn, looks at `closed_` again and only then goes through `exchange`.
 * `exchange` moves the blocking request to the pool and turns a thrown failure into an `Outcome`
 * without a response, which a sync logs and a call throws as an RPC error. The client, the last
 * accepted table and the flags are strand state, so the pool job works on captured copies instead.
 */
#include "mirvalo_agentd/trust/DaemonLink.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "MirvaloBus/FailureText.h"
#include "MirvaloProtocol/JSONRPC.h"
#include "MirvaloRuntime/BlockingPool.h"
#include "MirvaloRuntime/Task.h"
#include "MirvaloXPC/DaemonWire.h"
#include "MirvaloXPC/DaemonXPCClient.h"

namespace mirvalo {

namespace {

constexpr const char* grantsSyncOp = "daemon.grants.sync";

// `operation`, with the link kept alive until it has ended.
template <class T>
Awaitable<T> keepingAlive(std::shared_ptr<DaemonLink> link, Awaitable<T> operation)
{
    // `link` lives in this coroutine's frame, so the object whose members the operation uses
    // outlasts every suspension, even when the callers have dropped their own pointers.
    co_return co_await std::move(operation);
}

// Lets a list already in hand serve where a `ManifestSource` is expected, so both forms of sync
// share `doSync`.
Awaitable<std::vector<ServiceManifest>> given(std::vector<ServiceManifest> manifests)
{
    co_return manifests;
}

JSONValue grantsArgument(const DaemonLink::GrantTable& table)
{
    JSONValue::Object grants;
    // A table with "a" mapped to x and y becomes the object {"a": ["x", "y"]}; an empty table
    // becomes {}, which is still a table to send.
    for (const auto& [id, operations] : table) {
        JSONValue::Array names(operations.begin(), operations.end());
        grants.emplace(id, JSONValue(std::move(names)));
    }
    return JSONValue(std::move(grants));
}

JSONRPCError stopping()
{
    return JSONRPCError(RPCErrorCode::serviceUnavailable, "daemon privilegiado no disponible: el agente se detiene");
}

std::int64_t rpcCode(const std::string& daemonCode)
{
    // The code is matched as exact text: "notGranted" gives accessDenied, "invalidArgs" gives
    // invalidParams, and a code not listed here falls through to internalError.
    if (daemonCode == "notGranted" || daemonCode == "unauthorizedClient") return RPCErrorCode::accessDenied;
    if (daemonCode == "invalidArgs") return RPCErrorCode::invalidParams;
    return RPCErrorCode::internalError;
}

} // namespace

// The daemon's response, or the text of the failure of an exchange that gave none.
struct DaemonLink::Outcome {
    std::optional<DaemonResponse> response;
    std::string failure;
};

std::string DaemonLink::machService(const Environment& environment)
{
    const auto found = environment.find("MIRVALO_DAEMON_MACH_SERVICE");
    return found != environment.end() ? found->second : std::string(DaemonWire::machServiceName);
}

DaemonLink::GrantTable DaemonLink::grantTable(const std::vector<ServiceManifest>& manifests)
{
    GrantTable table;
    for (const ServiceManifest& manifest : manifests) {
        // A copy, because it is sorted below and the manifest is const. Sorting makes two
        // manifests that list the same operations in a different order compare equal in `doSync`.
        std::vector<std::string> operations = manifest.privileges.privilegedOps;
        if (operations.empty()) {
            // A later manifest without operations also cancels an earlier one with its id: "a"
            // with [x] followed by "a" with [] leaves no key for "a".
            table.erase(manifest.id);
            continue;
        }
        // std::string compares by byte value, whatever the locale.
        std::sort(operations.begin(), operations.end());
        table.insert_or_assign(manifest.id, std::move(operations));
    }
    return table;
}

std::shared_ptr<DaemonLink> DaemonLink::make(const Executor& executor, std::string machService, Logger logger,
    Limit exchangeLimit)
{
    return std::shared_ptr<DaemonLink>(new DaemonLink(executor, std::move(machService), std::move(logger),
        exchangeLimit));
}

DaemonLink::DaemonLink(const Executor& executor, std::string machService, Logger logger, Limit exchangeLimit)
    : SerialObject(executor), machService_(std::move(machService)), logger_(std::move(logger)),
      exchangeLimit_(exchangeLimit)
{
}

template <class T>
Awaitable<T> DaemonLink::detached(Awaitable<T> operation)
{
    // The task belongs to the strand, not to the awaiting caller, so a caller that goes away does
    // not cut an exchange short and leave the client half used.
    auto task = spawnSerialized(keepingAlive(shared_from_this(), std::move(operation)));
    co_return co_await task.wait();
}

Awaitable<void> DaemonLink::syncGrants(std::vector<ServiceManifest> manifests)
{
    return syncGrants([manifests = std::move(manifests)] { return given(manifests); });
}

Awaitable<void> DaemonLink::syncGrants(ManifestSource source)
{
    return detached(doSync(std::move(source)));
}

Awaitable<JSONValue> DaemonLink::call(std::string op, JSONValue::Object args, std::optional<std::string> serviceId,
    std::optional<std::string> correlationId)
{
    return detached(doCall(std::move(op), std::move(args), std::move(serviceId), std::move(correlationId)));
}

Awaitable<void> DaemonLink::close()
{
    return detached(doClose());
}

Awaitable<void> DaemonLink::doClose()
{
    // Set before waiting for the turn: operations already queued see it when their turn comes and
    // end without an exchange. Setting it after `take` would let all of them run first.
    closed_ = true;
    // Its turn comes after every operation that was waiting.
    co_await turns_.take();
    const Turns::Held held(turns_);
}

Awaitable<void> DaemonLink::doSync(ManifestSource source)
{
    if (closed_) co_return;
    co_await turns_.take();
    const Turns::Held held(turns_);
    // Tested a second time because `close` can run while this sync waits for its turn; the first
    // test only spares a closed link the wait.
    if (closed_) co_return;

    std::vector<ServiceManifest> manifests;
    std::exception_ptr unreadable;
    try {
        manifests = co_await source();
    } catch (...) {
        unreadable = std::current_exception();
    }
    // Without the manifests there is no table to offer; the next state change tries again.
    if (unreadable) co_return;

    GrantTable table = grantTable(manifests);
    // An unset `syncedGrants_` differs from an empty table, so the first sync sends {} rather than
    // taking it for accepted.
    if (syncedGrants_ && *syncedGrants_ == table) co_return;

    JSONValue::Object args{{"grants", grantsArgument(table)}};
    Outcome outcome = co_await exchange(grantsSyncOp, std::move(args), std::nullopt, std::nullopt);
    if (!outcome.response) {
        // The flag silences repeated failures and is cleared only when a table is accepted,
        // further down.
        if (unavailabilityLogged_) co_return;
        unavailabilityLogged_ = true;
        logger_.warning("daemon no alcanzable para sincronizar concesiones: " + outcome.failure);
        co_return;
    }
    if (!outcome.response->ok) {
        const auto& error = outcome.response->error;
        logger_.warning("daemon.grants.sync rechazado: " + (error ? error->message : std::string("?")));
        co_return;
    }
    // Counted before the move on the next line, which leaves `table` unspecified. A failed or
    // refused exchange never gets here, so `syncedGrants_` keeps its old value and the next sync
    // that yields this table sends it again.
    const std::size_t services = table.size();
    syncedGrants_ = std::move(table);
    unavailabilityLogged_ = false;
    logger_.info("concesiones sincronizadas al daemon (" + std::to_string(services) + " servicio(s))");
}

Awaitable<JSONValue> DaemonLink::doCall(std::string op, JSONValue::Object args, std::optional<std::string> serviceId,
    std::optional<std::string> correlationId)
{
    if (closed_) throw stopping();
    co_await turns_.take();
    const Turns::Held held(turns_);
    if (closed_) throw stopping();

    // `exchange` takes the correlation id before the service id, the reverse of this method. Both
    // have the same type, so the compiler would not notice a swap.
    Outcome outcome = co_await exchange(op, std::move(args), std::move(correlationId), std::move(serviceId));
    if (!outcome.response) {
        throw JSONRPCError(RPCErrorCode::serviceUnavailable, "daemon privilegiado no disponible: " + outcome.failure);
    }
    if (outcome.response->ok) co_return outcome.response->result.value_or(JSONValue());
    const DaemonWireError error = outcome.response->error.value_or(DaemonWireError::opFailed(op, "sin detalle"));
    throw JSONRPCError(rpcCode(error.code), error.message);
}

Awaitable<DaemonLink::Outcome> DaemonLink::exchange(std::string op, JSONValue::Object args,
    std::optional<std::string> correlationId, std::optional<std::string> serviceId)
{
    if (!client_) client_ = std::make_shared<DaemonXPCClient>(machService_, exchangeLimit_);
    // This copy keeps the client alive for the pool thread and tells, once the exchange has ended,
    // whether `client_` is still the one that failed.
    auto client = client_;
    DaemonRequest request(std::move(op), std::move(args), std::move(correlationId), std::move(serviceId));
    // The exchange blocks its thread for as long as the limit allows; the close joins the client's reader. (A
    // named job: g++ 12 destroys a lambda's captures twice when the lambda is a temporary of the co_await.)
    auto job = [client, request = std::move(request)]() -> Outcome {
        try {
            return {client->request(request), {}};
        } catch (...) {
            // Closed here, still on the pool thread, because joining the reader on the strand
            // would hold up its other work.
            client->close();
            return {std::nullopt, failureText(std::current_exception())};
        }
    };
    Outcome outcome = co_await runBlocking(std::move(job));
    if (!outcome.response && client_ == client) client_.reset();
    co_return outcome;
}

} // namespace mirvalo
