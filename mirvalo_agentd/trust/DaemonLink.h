#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "MirvaloPlatform/ProcessEnvironment.h"
#include "MirvaloProtocol/JSONValue.h"
#include "MirvaloProtocol/ServiceManifest.h"
#include "MirvaloRuntime/Logger.h"
#include "MirvaloRuntime/SerialObject.h"
#include "MirvaloRuntime/Turns.h"

namespace mirvalo {

class DaemonXPCClient;

// The agent's side of the link to the privileged daemon: it keeps the daemon's table of per-service grants in
// step with the privileged operations the installed services declare, and forwards single privileged
// operations.
//
// Unlike the other serial objects it runs one operation at a time from start to end, the exchange with the
// daemon included: each operation waits for its turn (first come, first served) and holds it across the
// exchange, which runs on the pool for blocking calls. Every exchange (connect, send, reply) is bounded by
// the link's limit; one that fails in any way closes and drops the client, so a late reply never answers a
// later request, and the next exchange connects anew. An operation whose caller stops waiting still runs to
// its end.
class DaemonLink : public SerialObject, public std::enable_shared_from_this<DaemonLink> {
public:
    using Limit = std::chrono::milliseconds;
    // Service id to the operations its manifest declares, sorted by byte value, duplicates kept.
    using GrantTable = std::map<std::string, std::vector<std::string>>;
    // Reads the manifests of every service the agent holds.
    using ManifestSource = std::function<Awaitable<std::vector<ServiceManifest>>()>;

    static constexpr Limit defaultExchangeLimit{std::chrono::seconds(30)};

    // MIRVALO_DAEMON_MACH_SERVICE when set, else the daemon's own name. A name holding "/" is a socket path.
    static std::string machService(const Environment& environment);

    // Only services with operations have a key; of two manifests with one id the later wins.
    static GrantTable grantTable(const std::vector<ServiceManifest>& manifests);

    // No client yet, no table accepted; nothing is opened. The link's state lives on a strand of `executor`.
    static std::shared_ptr<DaemonLink> make(const Executor& executor, std::string machService, Logger logger,
        Limit exchangeLimit = defaultExchangeLimit);

    // Sends the table of `manifests` with "daemon.grants.sync" unless the daemon already accepted that very
    // table; before any accepted sync it is always sent, even empty. Never fails: an unreachable daemon is
    // warned about once per outage, a refusal every time.
    Awaitable<void> syncGrants(std::vector<ServiceManifest> manifests);
    // The same, with the manifests read from `source` once this sync's turn has come, so that of overlapping
    // syncs none sends a table older than the one before it. A source that fails syncs nothing.
    Awaitable<void> syncGrants(ManifestSource source);

    // One privileged operation. The daemon's result (null when it gives none); a refusal as a JSONRPCError
    // with the daemon's message: notGranted and unauthorizedClient -32001, invalidArgs -32602, any other
    // -32603 (ok false without an error: "<op> falló: sin detalle"); a failed exchange -32002 "daemon
    // privilegiado no disponible: <failure>". Logs nothing.
    Awaitable<JSONValue> call(std::string op, JSONValue::Object args, std::optional<std::string> serviceId,
        std::optional<std::string> correlationId);

    // Ends the link for the agent's stop: the operation under way runs to its end (within the limit); those still
    // waiting for their turn, and any later one, end at once without reaching the daemon: a sync sends nothing, a
    // call fails with -32002 "daemon privilegiado no disponible: el agente se detiene". Returns when the last of
    // them has ended.
    Awaitable<void> close();

    const std::string& machService() const noexcept { return machService_; }

private:
    struct Outcome;

    DaemonLink(const Executor& executor, std::string machService, Logger logger, Limit exchangeLimit);

    // Runs `operation` as a task of its own on the strand, the link kept alive until it ends, and waits for it.
    template <class T>
    Awaitable<T> detached(Awaitable<T> operation);

    Awaitable<void> doSync(ManifestSource source);
    Awaitable<void> doClose();
    Awaitable<JSONValue> doCall(std::string op, JSONValue::Object args, std::optional<std::string> serviceId,
        std::optional<std::string> correlationId);
    Awaitable<Outcome> exchange(std::string op, JSONValue::Object args, std::optional<std::string> correlationId,
        std::optional<std::string> serviceId);

    const std::string machService_;
    const Logger logger_;
    const Limit exchangeLimit_;

    // Touched on the strand only.
    std::shared_ptr<DaemonXPCClient> client_;
    std::optional<GrantTable> syncedGrants_;
    bool unavailabilityLogged_ = false;
    bool closed_ = false;
    Turns turns_; // held across the exchange
};

} // namespace mirvalo
