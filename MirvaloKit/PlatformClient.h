#pragma once

// The tray application's one connection to the agent: a bus client on "run/bus.sock" under the
// data root, opened with the UI capability so that the agent pushes its state, and every method
// the application calls as one operation with a fixed time-out.
//
// A serial object on one of the process loops: its operations run one at a time on its strand,
// and one that waits for the bus lets the next one run meanwhile (so close() can end a request
// still waiting, which then fails with the bus's closed error). It holds at most one bus client:
// none before the first successful connect() and after close(). A connection that drops keeps
// its bus client stored until the owner closes it.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "MirvaloBus/BusClient.h"
#include "MirvaloBus/RPCConnection.h"
#include "MirvaloKit/CCStatusReport.h"
#include "MirvaloKit/DeviceAuthzState.h"
#include "MirvaloKit/PlatformSnapshot.h"
#include "MirvaloProtocol/Error.h"
#include "MirvaloProtocol/JSONValue.h"
#include "MirvaloRuntime/EventLoop.h"
#include "MirvaloRuntime/Logger.h"
#include "MirvaloRuntime/SerialObject.h"

namespace mirvalo {

class PlatformClient : public SerialObject, public std::enable_shared_from_this<PlatformClient> {
public:
    // A request made while no bus client is held; nothing was sent. Its text is its case name.
    class ClientError : public Error {
    public:
        enum class Kind { notConnected };
        static ClientError notConnected() { return ClientError(); }
        Kind kind() const noexcept { return Kind::notConnected; }
        friend bool operator==(const ClientError&, const ClientError&) noexcept { return true; }

    private:
        ClientError() : Error("notConnected") {}
    };

    using Notifications = RPCConnection::NotificationStream;
    using Duration = std::chrono::steady_clock::duration;

    // The pauses between connection attempts: five attempts in all.
    static const std::vector<Duration>& connectBackoff();

    // Opens nothing. The client and its bus clients live on one loop of `group`, the process-wide
    // loops when absent.
    static std::shared_ptr<PlatformClient> make(std::string root, Logger logger = appLogger(),
        EventLoop* group = nullptr);

    // "net.kelvandor.mirvalo.app".
    static Logger appLogger();

    // The root followed by "/run/bus.sock", joined as plain text.
    const std::string& socketPath() const noexcept { return socketPath_; }

    // A new bus client with a fresh "mirvalo-app-<n>" id and the "ui-push" capability, connected
    // with up to five attempts, then "ctl.status": its snapshot, or nothing when the answer has no
    // "services" array. A failed connection leaves the client as it was; a failed status request
    // leaves the new connection stored for the caller to close.
    Awaitable<std::optional<PlatformSnapshot>> connect();
    Awaitable<std::optional<PlatformSnapshot>> status();

    // The agent's pushes on the current connection (those that came before the first reading
    // included); nothing without a bus client.
    Awaitable<std::optional<Notifications>> notifications();
    // Called when the current connection drops; never for close(). Without a bus client it does
    // nothing.
    Awaitable<void> onDisconnect(std::function<void()> handler);

    Awaitable<void> startService(std::string id);
    Awaitable<void> stopService(std::string id);
    Awaitable<JSONValue> callTool(std::string tool, JSONValue args);
    Awaitable<std::optional<CCStatusReport>> ccStatus();
    Awaitable<void> enroll(std::string token, std::string url);
    Awaitable<std::optional<DeviceAuthzState>> connectAccount(std::string url,
        std::optional<std::string> ccPublicKey = std::nullopt, std::optional<std::string> ccKeyId = std::nullopt);
    Awaitable<std::optional<DeviceAuthzState>> connectAccountStatus();
    Awaitable<std::optional<DeviceAuthzState>> cancelConnectAccount();
    // "config.effective" with provenance, otherwise "config.get".
    Awaitable<JSONValue> configEffective(std::string subject, bool provenance);
    Awaitable<JSONValue> configValidate(std::string subject, JSONValue patch);
    Awaitable<JSONValue> configPatch(std::string subject, JSONValue patch);

    // Closes the bus client held and forgets it; never fails.
    Awaitable<void> close();

private:
    // The bus client of one connection, with the mark that its end was asked for here.
    struct Held {
        std::shared_ptr<BusClient> bus;
        std::shared_ptr<std::atomic<bool>> closing;
    };

    PlatformClient(std::string root, Logger logger, EventLoop& group);

    static Awaitable<std::optional<PlatformSnapshot>> doConnect(std::shared_ptr<PlatformClient> self);
    static Awaitable<JSONValue> doRequest(std::shared_ptr<PlatformClient> self, std::string method,
        std::optional<JSONValue> params, Duration timeout);
    Awaitable<JSONValue> request(std::string_view method, std::optional<JSONValue> params, Duration timeout);
    static Awaitable<void> doClose(std::shared_ptr<PlatformClient> self);

    const std::string socketPath_;
    const Logger logger_;
    EventLoop& group_;
    std::optional<Held> held_; // on the strand only
};

} // namespace mirvalo
