#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "MirvaloBus/RPCConnection.h"
#include "MirvaloProtocol/Error.h"
#include "MirvaloProtocol/Handshake.h"
#include "MirvaloProtocol/JSONValue.h"
#include "MirvaloRuntime/EventLoop.h"
#include "MirvaloRuntime/Logger.h"
#include "MirvaloRuntime/SerialObject.h"
#include "MirvaloRuntime/Task.h"

namespace mirvalo {

class FrameChannel;

// The client end of the message bus: at most one connection at a time to the bus socket,
// with its JSON-RPC endpoint. It says hello, then lets its owner send requests and
// notifications, read the server's notifications, answer the server's requests through
// registered handlers and learn when the connection has ended.
//
// A serialised object: connecting, closing and the end of a connection run one at a time
// on the client's strand. Requests, notifications and registration go straight to the
// current endpoint, from any task.
class BusClient : public SerialObject, public std::enable_shared_from_this<BusClient> {
public:
    using Handler = RPCConnection::Handler;
    using DisconnectObserver = std::function<void()>;
    using Duration = std::chrono::steady_clock::duration;

    class ClientError : public Error {
    public:
        enum class Kind { helloRejected, connectFailed, notConnected };

        // "hello rechazado: <reason>", or "hello rechazado: sin razón"
        static ClientError helloRejected(std::optional<std::string> reason);
        // "conexión fallida tras <n> intentos"
        static ClientError connectFailed(int attempts);
        // "no conectado"
        static ClientError notConnected();

        Kind kind() const noexcept { return kind_; }
        const std::optional<std::string>& reason() const noexcept { return reason_; }
        int attempts() const noexcept { return attempts_; }

        friend bool operator==(const ClientError& a, const ClientError& b) noexcept
        {
            return a.kind_ == b.kind_ && a.reason_ == b.reason_ && a.attempts_ == b.attempts_;
        }

    private:
        ClientError(Kind kind, std::optional<std::string> reason, int attempts, std::string description);
        Kind kind_;
        std::optional<std::string> reason_;
        int attempts_;
    };

    struct Configuration {
        std::string socketPath;
        std::string clientId;
        std::string protocolVersion = std::string(MirvaloProtocolInfo::protocolVersion);
        std::vector<std::string> capabilities;
        std::optional<std::string> sessionId;
    };

    // How long connect() waits for the answer to its hello.
    static constexpr std::chrono::seconds helloTimeout{30};

    // Touches nothing yet. The client and each of its connections live on one loop of
    // `group`, the process-wide loops when absent.
    static std::shared_ptr<BusClient> make(Configuration config, Logger logger = defaultLogger(),
        EventLoop* group = nullptr);
    ~BusClient();

    // "net.kelvandor.mirvalo.bus-client", component MirvaloBus.
    static Logger defaultLogger();

    // The accepted hello of the current connection.
    std::optional<HelloResponse> serverHello() const;
    // An endpoint is held and its hello was accepted.
    bool isConnected() const;

    // Keeps the handler for every later connection and puts it on the current endpoint at
    // once. The last registration of a method answers.
    void registerHandler(std::string method, Handler handler);
    // Called, on the client's strand, once at the end of every connection whose socket was
    // connected (a refused hello and close() included).
    void onDisconnect(DisconnectObserver observer);

    // One attempt: connects (closing a connection still held), puts the kept handlers on
    // the new endpoint, says hello and waits up to 30 s for the answer. Fails with the
    // socket's SocketError, ClientError::helloRejected, the server's JSONRPCError,
    // RPCConnection::ConnectionError or a DecodingError; after a failure past the socket's
    // connection the client is closed.
    Awaitable<HelloResponse> connect();
    // An attempt at once, then one after each delay (waits between attempts, not added
    // up). A refused hello ends it at once; after the last attempt its own error is thrown.
    Awaitable<HelloResponse> connectWithRetry(std::vector<Duration> backoff);

    // On the current endpoint; ClientError::notConnected without one. Failures pass on
    // unchanged: the server's JSONRPCError, RPCConnection::ConnectionError timeout or closed.
    Awaitable<JSONValue> request(std::string method, std::optional<JSONValue> params, Duration timeout);
    Awaitable<void> notify(std::string method, std::optional<JSONValue> params);
    // A new stream of the server's notifications (first those the endpoint held while no
    // stream was open); it ends with the connection. Without a connection it has ended.
    RPCConnection::NotificationStream notifications();

    // Ends the current connection from this side; the disconnect observers run once its
    // reading has ended. Without a connection it only clears the state.
    Awaitable<void> close();

private:
    // One connection, tagged with its own number so that the end of an earlier connection
    // never touches a later one.
    struct Connection {
        std::uint64_t generation = 0;
        std::shared_ptr<FrameChannel> channel;
        std::shared_ptr<RPCConnection> rpc;
    };

    BusClient(Configuration config, Logger logger, EventLoop& group);

    static Awaitable<HelloResponse> doConnect(std::shared_ptr<BusClient> self);
    static Awaitable<void> doClose(std::shared_ptr<BusClient> self);
    static Awaitable<HelloResponse> retry(std::shared_ptr<BusClient> self, std::vector<Duration> backoff);
    static Awaitable<void> handleDisconnect(std::shared_ptr<BusClient> self, std::uint64_t generation,
        std::shared_ptr<RPCConnection> rpc);
    // Closes the connection held, or only the one of `generation` when given.
    void closeHeld(std::optional<std::uint64_t> generation = std::nullopt);
    std::shared_ptr<RPCConnection> currentEndpoint() const;

    const Configuration config_;
    const Logger logger_;

    mutable std::mutex mutex_; // guards everything below
    std::optional<Connection> current_;
    std::optional<HelloResponse> serverHello_;
    std::vector<std::pair<std::string, Handler>> pendingHandlers_;
    std::vector<DisconnectObserver> disconnectObservers_;
    std::uint64_t lastGeneration_ = 0;
};

} // namespace mirvalo
