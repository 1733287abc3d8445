#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "MirvaloBus/BusServer.h"
#include "MirvaloPlatform/ProcessEnvironment.h"
#include "MirvaloPlatform/WebSocketClient.h"
#include "MirvaloProtocol/CCRecords.h"
#include "MirvaloProtocol/JSONValue.h"
#include "MirvaloRuntime/Logger.h"
#include "MirvaloRuntime/SerialObject.h"
#include "MirvaloRuntime/Task.h"
#include "mirvalo_agentd/controlcentre/DeviceEnrollment.h"

namespace mirvalo {

class CCLinkStore;
class ConfigManager;
class Supervisor;
class WireMessage;

// The agent's one link to the control centre: while the device is enrolled it keeps a WebSocket open to
// "<enrolled URL>/gateway", sends a heartbeat when it opens and then every heartbeat period, delivers the
// queued events, takes the control centre's event acknowledgements, and reconnects with a capped exponential
// backoff plus jitter when the connection ends.
//
// A serial object. The link task, the two loops of a connection, `publish` and `statusReport` take turns at
// their waits; the store's calls, which block on SQLite, run on the blocking pool.
class CCLink : public SerialObject, public std::enable_shared_from_this<CCLink> {
public:
    struct Timings {
        std::int64_t heartbeatMs = 60000;
        std::int64_t reconnectBaseMs = 1000;
        std::int64_t reconnectMaxMs = 60000;

        // MIRVALO_HEARTBEAT_MS gives the heartbeat period, MIRVALO_CC_RECONNECT_MS v the base delay v and the
        // cap 10 × v. A value counts when it is a decimal integer (an optional sign, then digits only) above
        // zero within the signed 64-bit range, and for the reconnect setting only when 10 × v is within it
        // too; otherwise the defaults stand.
        static Timings fromEnvironment(const Environment& environment);
        static Timings fromEnvironment();

        friend bool operator==(const Timings&, const Timings&) = default;
    };

    enum class LinkState { idle, connecting, connected, disconnected };
    // "idle", "connecting", "connected", "disconnected".
    static const char* stateName(LinkState state) noexcept;

    // The wait before the next attempt after `failures` consecutive failed connections (the first wait
    // follows 0): the base delay times 2^failures, times 32 from the sixth on, never above the cap.
    static std::int64_t reconnectDelayMs(const Timings& timings, std::int64_t failures) noexcept;
    // The largest jitter added to a wait of `delayMs`: a quarter of it plus one millisecond.
    static std::int64_t jitterLimitMs(std::int64_t delayMs) noexcept;

    // "<enrolled URL>/gateway" with "https://" turned into "wss://" and "http://" into "ws://" wherever they
    // occur; nothing else changes, so a trailing "/" gives "//gateway".
    static std::string gatewayURL(const std::string& enrolledURL);

    // One connection to the gateway as the link uses it (the agent's is a WebSocketClient; see
    // webSocketConnector). Every operation may be awaited from the link's strand.
    class Socket {
    public:
        virtual ~Socket() = default;
        virtual Awaitable<void> open() = 0;
        virtual Awaitable<void> sendText(std::string text) = 0;
        virtual Awaitable<WebSocketClient::Message> receive() = 0;
        // Code 1001, no reason; returns at once; an opening under way is abandoned.
        virtual void close() = 0;
    };
    using Connector = std::function<std::shared_ptr<Socket>(WebSocketClient::Request)>;
    static Connector webSocketConnector();

    // What a heartbeat reports besides the enrolment: a row per service and the configuration epochs.
    using ServiceRows = std::function<Awaitable<std::vector<ServiceStatusReport>>()>;
    using ConfigEpochs = std::function<Awaitable<std::map<std::string, std::int64_t>>()>;
    // The supervisor's status, one row per service by id, its restart count as recentRestarts.
    static ServiceRows supervisorRows(std::weak_ptr<Supervisor> supervisor);
    static ConfigEpochs currentEpochs(std::weak_ptr<ConfigManager> configManager);

    struct Parts {
        std::shared_ptr<DeviceEnrollment> enrollment;
        std::shared_ptr<CCLinkStore> store;
        ServiceRows services;
        ConfigEpochs configEpochs;
        Logger logger;
        Timings timings{};
        Connector connector; // webSocketConnector() in the agent
        // Development mode: a control centre reached without TLS is not warned about.
        bool developmentMode = false;
    };

    CCLink(const Executor& executor, Parts parts);

    // Starts the link task unless one runs. Returns at once.
    Awaitable<void> start();
    // Cancels the link task, closes the socket and forgets both, and leaves the link idle. Does not wait for
    // the task to end; a connection being opened at that moment is closed unused.
    Awaitable<void> stopLink();
    // {"state", "queuedEvents" (0 when the outbox cannot be counted), "lastHeartbeat" once one was sent}.
    // Never fails.
    Awaitable<JSONValue> statusReport();
    // Queues an event for the control centre, with the device id enrolled now, and flushes the outbox. While
    // the device is not enrolled the event is dropped. Never fails.
    Awaitable<void> publish(std::string type, std::optional<JSONValue> payload);

    // The supervisor's event sink: each event is published by a task of its own.
    static std::function<void(const std::string&, const std::optional<JSONValue>&)> eventSink(
        std::weak_ptr<CCLink> link);
    // "ctl.cc.status", for local programs: params ignored, the status report as result.
    static void registerStatusMethod(BusServer& bus, std::weak_ptr<CCLink> link);

    // The handlers of the commands that install or update software, set by start-up before `start()`. A
    // thrown JSONRPCError becomes the refusal with its code and message, anything else -32603 with its text.
    using InstallHandler = std::function<Awaitable<JSONValue>(JSONValue params)>;
    using UpdateHandler = std::function<Awaitable<JSONValue>(JSONValue params, bool dualControlApproved)>;
    using PlatformUpdateHandler = std::function<Awaitable<JSONValue>(JSONValue params)>;
    void setInstallHandler(InstallHandler handler);
    void setUpdateHandler(UpdateHandler handler);
    void setPlatformUpdateHandler(PlatformUpdateHandler handler);

private:
    using Info = DeviceEnrollment::EnrollmentState;

    Awaitable<void> run(std::uint64_t generation);
    Awaitable<void> runConnection(Info info, std::uint64_t generation);
    Awaitable<void> awaitFirstLoopEnd(std::shared_ptr<Socket> socket, Info info);
    Awaitable<void> heartbeatLoop(std::shared_ptr<Socket> socket, Info info);
    Awaitable<void> receiveLoop(std::shared_ptr<Socket> socket);
    Awaitable<void> sendHeartbeat(std::shared_ptr<Socket> socket, Info info);
    Awaitable<void> flushEvents();
    Awaitable<void> doPublish(std::string type, std::optional<JSONValue> payload);
    Awaitable<JSONValue> doStatusReport();
    Awaitable<std::optional<Info>> enrolledInfo();
    // Throws CancelledError once `stopLink()` has ended the task of `generation`.
    void checkRunning(std::uint64_t generation) const;

    const Parts parts_;
    // Strand-confined.
    Task<void> runTask_;
    std::uint64_t generation_ = 0; // moved on by every stopLink(): the task of an older one ends
    std::shared_ptr<Socket> socket_;
    LinkState state_ = LinkState::idle;
    std::optional<Date> lastHeartbeatAt_;
    // Set before start(), read only afterwards.
    InstallHandler installHandler_;
    UpdateHandler updateHandler_;
    PlatformUpdateHandler platformUpdateHandler_;
};

} // namespace mirvalo
