#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "MirvaloBus/PeerCredentials.h"
#include "MirvaloBus/PeerVerifier.h"
#include "MirvaloBus/RPCConnection.h"
#include "MirvaloBus/UDSListener.h"
#include "MirvaloProtocol/Framing.h"
#include "MirvaloProtocol/Handshake.h"
#include "MirvaloProtocol/JSONValue.h"
#include "MirvaloRuntime/EventLoop.h"
#include "MirvaloRuntime/Logger.h"
#include "MirvaloRuntime/SerialObject.h"
#include "MirvaloRuntime/Task.h"

namespace mirvalo {

// The agent's side of the message bus. It listens on one Unix-domain socket, judges each
// peer with an optional PeerVerifier, gives every connection a JSON-RPC endpoint and refuses
// every request on it until the connection has said an accepted "service.hello". At the
// accepted hello the methods registered so far are bound to the connection with the caller's
// context, and its notifications start reaching the observers. The agent reaches a connected
// client by its client id to push notifications and to send requests.
//
// A serialised object: set-up, hello handling, teardown and every observer call run one at
// a time on the server's strand. Registration, the observer lists and the client lookups are
// guarded by a lock, so they may be called from any thread without waiting.
class BusServer : public SerialObject, public std::enable_shared_from_this<BusServer> {
public:
    // What the identity check bound a connection's claimed id to: one of the platform's own local programs,
    // the process of a service, or nothing.
    enum class Binding { none, localProgram, service };

    // Who is calling: the accepted hello of the connection and the socket's peer.
    struct CallerContext {
        std::string clientId;
        std::vector<std::string> capabilities; // what the hello asked for
        std::optional<std::string> sessionId;
        std::optional<PeerCredentials> credentials; // read at accept time; absent when unknown
        Binding binding = Binding::none;            // set from the identity check's acceptance

        friend bool operator==(const CallerContext&, const CallerContext&) = default;
    };

    // The answer of an identity check: the hello is accepted, or refused with a reason.
    class IdentityDecision {
    public:
        static IdentityDecision accept(Binding binding = Binding::none) { return IdentityDecision(std::nullopt, binding); }
        static IdentityDecision refuse(std::string reason) { return IdentityDecision(std::move(reason), Binding::none); }
        bool isAccepted() const noexcept { return !refusal_; }
        const std::optional<std::string>& refusal() const noexcept { return refusal_; }
        Binding binding() const noexcept { return binding_; }

    private:
        IdentityDecision(std::optional<std::string> refusal, Binding binding)
            : refusal_(std::move(refusal)), binding_(binding)
        {
        }
        std::optional<std::string> refusal_;
        Binding binding_;
    };

    // Binds a hello's claimed identity to the socket's peer. Runs on every hello whose
    // version is compatible (a repeated hello included) before it is recorded; may wait
    // (a code-signature check reads the peer's program). The context's credentials may be
    // absent. A failure counts as a refusal with the failure's description.
    using IdentityCheck = std::function<Awaitable<IdentityDecision>(const CallerContext& caller)>;

    struct Configuration {
        std::string socketPath;
        // Announced in every hello answer; must read as a semantic version.
        std::string protocolVersion = std::string(MirvaloProtocolInfo::protocolVersion);
        std::vector<std::string> capabilities; // announced in every hello answer
        std::uint64_t maxFrameLength = Framing::defaultMaxFrameLength;
        std::shared_ptr<PeerVerifier> peerVerifier; // none: every peer passes unjudged
        IdentityCheck identityCheck;                // none: every compatible hello is accepted
    };

    // A method handler. The context stays valid until the returned operation has ended.
    using Handler = std::function<Awaitable<JSONValue>(const CallerContext& caller, std::optional<JSONValue> params)>;
    // Observers run on the server's strand and must return at once (start tasks instead).
    using HelloObserver = std::function<void(const std::string& clientId, const std::optional<PeerCredentials>& peer)>;
    using DisconnectObserver = std::function<void(const std::optional<std::string>& clientId)>;
    using NotificationObserver = std::function<void(const CallerContext& caller, const std::string& method,
        const std::optional<JSONValue>& params)>;

    // Nothing listens yet. `group` holds the loops: the server takes one, and each accepted
    // connection the next one in turn, for its life; the process-wide loops when absent.
    // Throws Error when the configured protocol version is not a semantic version.
    static std::shared_ptr<BusServer> make(Configuration config, Logger logger = defaultLogger(),
        EventLoop* group = nullptr);
    ~BusServer();

    // "net.kelvandor.mirvalo.bus", component MirvaloBus.
    static Logger defaultLogger();

    // Stores the handler under `method`, replacing an earlier one. It reaches only the
    // connections whose hello is accepted afterwards.
    void registerMethod(std::string method, Handler handler);
    void onHello(HelloObserver observer);
    void onDisconnect(DisconnectObserver observer);
    void onNotification(NotificationObserver observer);

    // Opens the listener and starts accepting; does nothing while running. Fails with
    // UDSListener::ListenerError, and then nothing changes.
    Awaitable<void> start();
    // Stops accepting, removes the socket file and ends every connection, without calling
    // the disconnect observers. Does nothing while stopped.
    Awaitable<void> stop();
    bool isRunning() const;

    // Of the connections whose accepted hello carries `clientId` (and, when `required` is given, whose
    // binding is that one), the one with the lowest connection number serves these three.
    std::optional<std::vector<std::string>> capabilities(std::string_view clientId,
        std::optional<Binding> required = std::nullopt) const;
    // Sends a notification; false when no such client is connected or the send fails.
    Awaitable<bool> push(std::string clientId, std::string method, std::optional<JSONValue> params,
        std::optional<Binding> required = std::nullopt);
    // Sends a request and waits for its answer. An absent client fails with -32002
    // "cliente no conectado: <id>"; otherwise the endpoint's failures pass unchanged.
    Awaitable<JSONValue> request(std::string clientId, std::string method, std::optional<JSONValue> params,
        std::chrono::steady_clock::duration timeout, std::optional<Binding> required = std::nullopt);

    // The client id of every connection with an accepted hello, by connection number.
    std::vector<std::string> connectedClients() const;
    // Connections in the table, with or without a hello.
    std::size_t connectionCount() const;

private:
    struct ConnectionState;

    BusServer(Configuration config, Logger logger, EventLoop& group);

    static Awaitable<void> doStart(std::shared_ptr<BusServer> self);
    static Awaitable<void> doStop(std::shared_ptr<BusServer> self);
    static Awaitable<void> acceptLoop(std::weak_ptr<BusServer> weak, std::shared_ptr<UDSListener> listener);
    void setUpConnection(UDSListener::Accepted accepted);
    static void connectionEnded(const std::weak_ptr<BusServer>& weak, const std::shared_ptr<ConnectionState>& state,
        std::exception_ptr failure);
    void installGate(const std::shared_ptr<ConnectionState>& state);
    static Awaitable<JSONValue> helloEntry(std::weak_ptr<BusServer> weak, std::uint64_t number,
        std::optional<JSONValue> params);
    static Awaitable<JSONValue> handleHello(std::shared_ptr<BusServer> self, std::uint64_t number,
        std::optional<JSONValue> params);
    void enableMethods(const std::shared_ptr<ConnectionState>& state,
        std::shared_ptr<const CallerContext> context);
    static Awaitable<void> forwardNotifications(std::weak_ptr<BusServer> weak, std::shared_ptr<ConnectionState> state,
        RPCConnection::NotificationStream notifications);
    static Awaitable<void> tearDownConnection(std::shared_ptr<BusServer> self, std::uint64_t number);
    JSONValue helloRefusal(std::string reason) const;
    std::shared_ptr<ConnectionState> findClient(std::string_view clientId, std::optional<Binding> required) const;
    std::shared_ptr<ConnectionState> findConnection(std::uint64_t number) const;

    const Configuration config_;
    const Logger logger_;
    EventLoop& group_;
    const std::int64_t platformMajor_;

    // Touched on the strand only.
    std::shared_ptr<UDSListener> listener_;
    Task<void> acceptTask_;
    std::uint64_t nextConnectionNumber_ = 0; // the last number handed out

    mutable std::mutex mutex_; // guards everything below
    bool running_ = false;
    std::map<std::uint64_t, std::shared_ptr<ConnectionState>> connections_;
    std::map<std::string, std::shared_ptr<const Handler>, std::less<>> methodHandlers_;
    std::vector<HelloObserver> helloObservers_;
    std::vector<DisconnectObserver> disconnectObservers_;
    std::vector<NotificationObserver> notificationObservers_;
};

} // namespace mirvalo
