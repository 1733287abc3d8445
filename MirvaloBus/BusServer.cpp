/*
 * Accepts connections on a socket path and gives each one its own channel, endpoint and reader,
 * kept in connections_ by number. An endpoint starts behind a gate that answers service.hello and
 * refuses the rest; an accepted hello stores the caller's context and puts the registered methods
 * on the endpoint. Starting, stopping, hellos and teardown run on the server's strand, and mutex_
 * guards what other tasks read, such as the connection map and the observer lists. Long-lived
 * callbacks and loops hold the server weakly, so they do not keep it alive while they wait.
 */
#include "MirvaloBus/BusServer.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "MirvaloBus/ConnectionReader.h"
#include "MirvaloBus/FailureText.h"
#include "MirvaloBus/FrameChannel.h"
#include "MirvaloBus/StrandHop.h"
#include "MirvaloProtocol/BusMethod.h"
#include "MirvaloProtocol/MirvaloJSON.h"
#include "MirvaloProtocol/SemVer.h"
#include "MirvaloRuntime/CancelledError.h"

namespace mirvalo {

namespace asio = boost::asio;

namespace {

// The fallback of an endpoint until its first accepted hello; enableMethods() then replaces it
// with unknownMethod.
Awaitable<JSONValue> refuseBeforeHello(std::optional<JSONValue>)
{
    throw JSONRPCError(RPCErrorCode::invalidRequest, "service.hello es obligatorio antes de cualquier otro método");
    // Not reached, but it makes the function a coroutine, so the error surfaces where the handler
    // is awaited and not from the call itself.
    co_return JSONValue();
}

Awaitable<JSONValue> unknownMethod(std::optional<JSONValue>)
{
    throw JSONRPCError(RPCErrorCode::methodNotFound, "método desconocido");
    co_return JSONValue();
}

// Runs in the constructor, so a configured version that does not parse makes BusServer::make()
// throw before a server exists. For "2.3.1" the result is 2, which a refused hello shows as "2.x".
std::int64_t majorOf(const std::string& version)
{
    const std::optional<SemVer> parsed = SemVer::parse(version);
    if (!parsed) {
        throw Error("la versión de protocolo configurada no es una versión semántica: " + version);
    }
    return parsed->major;
}

std::string peerText(const std::optional<PeerCredentials>& credentials, std::string_view absent)
{
    return credentials ? credentials->description() : std::string(absent);
}

} // namespace

// One open connection. Its hello and context change under the server's lock.
struct BusServer::ConnectionState {
    // The key in connections_. Callbacks carry this number and look the state up again, so they
    // notice when the connection has been removed.
    std::uint64_t number = 0;
    std::optional<PeerCredentials> credentials;
    std::shared_ptr<FrameChannel> channel;
    std::shared_ptr<RPCConnection> rpc;
    // Empty until a hello is accepted, and not cleared afterwards; a refused later hello leaves
    // the earlier one in force.
    std::optional<HelloRequest> hello;                     // the last accepted hello
    // Replaced as a whole and not edited in place, so a call already running keeps the context it
    // started with.
    std::shared_ptr<const CallerContext> context;          // built from it
    bool forwarding = false;                               // the notification forwarder runs (strand only)
};

Logger BusServer::defaultLogger()
{
    return Logger("net.kelvandor.mirvalo.bus", "MirvaloBus");
}

std::shared_ptr<BusServer> BusServer::make(Configuration config, Logger logger, EventLoop* group)
{
    return std::shared_ptr<BusServer>(
        new BusServer(std::move(config), std::move(logger), group ? *group : EventLoop::shared()));
}

BusServer::BusServer(Configuration config, Logger logger, EventLoop& group)
    : SerialObject(group.executor()), config_(std::move(config)), logger_(std::move(logger)), group_(group),
      platformMajor_(majorOf(config_.protocolVersion))
{
}

// Can run on a server that was not stopped, since the accept loop and the connection callbacks
// hold only weak pointers. After stop() the task, the listener and the map are empty and nothing
// is left to do. Reader callbacks that fire later find the weak pointer expired and close just
// their own endpoint.
BusServer::~BusServer()
{
    if (acceptTask_) {
        acceptTask_.cancel();
    }
    if (listener_) {
        listener_->shutdown();
    }
    for (auto& [number, state] : connections_) {
        state->channel->close();
        state->rpc->closeConnection();
    }
}

void BusServer::registerMethod(std::string method, Handler handler)
{
    // Shared and const, so the endpoints of all connections can use one handler object. A
    // connection takes its methods at its hello: one registered or replaced later reaches an
    // already greeted connection with its next accepted hello.
    auto shared = std::make_shared<const Handler>(std::move(handler));
    std::lock_guard lock(mutex_);
    methodHandlers_.insert_or_assign(std::move(method), std::move(shared));
}

void BusServer::onHello(HelloObserver observer)
{
    std::lock_guard lock(mutex_);
    helloObservers_.push_back(std::move(observer));
}

void BusServer::onDisconnect(DisconnectObserver observer)
{
    std::lock_guard lock(mutex_);
    disconnectObservers_.push_back(std::move(observer));
}

void BusServer::onNotification(NotificationObserver observer)
{
    std::lock_guard lock(mutex_);
    notificationObservers_.push_back(std::move(observer));
}

bool BusServer::isRunning() const
{
    std::lock_guard lock(mutex_);
    return running_;
}

Awaitable<void> BusServer::start()
{
    return runUncancelled(strand(), doStart(shared_from_this()));
}

Awaitable<void> BusServer::doStart(std::shared_ptr<BusServer> self)
{
    // A second start is a no-op. The check and the change below need no common lock, because start
    // and stop both run on the strand and nothing is awaited in between.
    if (self->isRunning()) {
        co_return;
    }
    // If the listener cannot be created, the exception leaves before running_ is set, so the
    // server still counts as stopped and start() may be tried again.
    auto listener = std::make_shared<UDSListener>(self->config_.socketPath, self->logger_);
    self->listener_ = listener;
    {
        std::lock_guard lock(self->mutex_);
        self->running_ = true;
    }
    self->acceptTask_ = self->spawnSerialized(acceptLoop(self, std::move(listener)));
    self->logger_.info("bus escuchando", {{"socket", self->config_.socketPath}});
}

Awaitable<void> BusServer::acceptLoop(std::weak_ptr<BusServer> weak, std::shared_ptr<UDSListener> listener)
{
    auto connections = listener->connections();
    // Drops the loop's own reference, so a loop waiting for the next connection does not hold the
    // listener.
    listener.reset();
    while (auto accepted = co_await connections.next()) {
        // Locked anew for each connection and released at the end of the pass, so the server can
        // be destroyed while the loop waits.
        auto self = weak.lock();
        if (!self) {
            co_return;
        }
        self->setUpConnection(std::move(*accepted));
    }
}

void BusServer::setUpConnection(UDSListener::Accepted accepted)
{
    const std::uint64_t number = ++nextConnectionNumber_;
    const std::string n = std::to_string(number);
    logger_.debug("conexión aceptada", {{"n", n}, {"peer", peerText(accepted.credentials, "desconocido")}});

    // The verdict comes before the descriptor is wrapped, so a rejected peer gets neither a
    // channel nor an endpoint and does not appear in connections_. An unverified one is logged and
    // goes on.
    if (config_.peerVerifier && accepted.credentials) {
        const PeerVerdict verdict = config_.peerVerifier->verdict(*accepted.credentials);
        switch (verdict.kind()) {
        case PeerVerdict::Kind::trusted:
            logger_.debug("peer verificado", {{"n", n}, {"team", verdict.text()}});
            break;
        case PeerVerdict::Kind::unverified:
            logger_.info("peer sin verificar (pasa)", {{"n", n}, {"razon", verdict.text()}});
            break;
        case PeerVerdict::Kind::rejected:
            logger_.warning("peer rechazado — conexión cerrada",
                {{"n", n}, {"peer", accepted.credentials->description()}, {"razon", verdict.text()}});
            return; // the descriptor closes with `accepted`
        }
    }

    std::shared_ptr<FrameChannel> channel;
    // A failure here costs just this connection. Uncaught, it would pass through acceptLoop() and
    // end the accepting of all later ones.
    try {
        channel = FrameChannel::adopt(std::move(accepted.fd), group_.executor(), config_.maxFrameLength);
    } catch (...) {
        logger_.warning("no se pudo envolver la conexión: " + failureText(std::current_exception()));
        return;
    }

    auto state = std::make_shared<ConnectionState>();
    state->number = number;
    state->credentials = accepted.credentials;
    state->channel = channel;
    state->rpc = RPCConnection::make(
        [channel](std::string payload) { return channel->write(std::move(payload)); },
        channel->strand(), [channel](std::string& payload) { return channel->tryWrite(payload); });
    // The gate and the map entry must both be in place before the reading starts: the first frame
    // may be the hello, which needs its handler and then looks the connection up by number.
    installGate(state);
    {
        std::lock_guard lock(mutex_);
        connections_.emplace(number, state);
    }
    // Frames go from the connection's reading to its endpoint on the connection's own loop,
    // without passing through the server.
    // A client that does not read its answers is not read either: what it keeps asking does not pile up here.
    ConnectionReader::start(
        channel, state->rpc,
        [weak = weak_from_this(), state](std::exception_ptr failure) { connectionEnded(weak, state, std::move(failure)); },
        ConnectionReader::Pacing::byAnswers);
}

void BusServer::installGate(const std::shared_ptr<ConnectionState>& state)
{
    state->rpc->setFallbackHandler(refuseBeforeHello);
    state->rpc->registerHandler(std::string(BusMethod::serviceHello),
        [weak = weak_from_this(), number = state->number](std::optional<JSONValue> params) {
            return helloEntry(weak, number, std::move(params));
        });
}

// Called when the reading of a connection ends. It closes the channel at once and leaves the map
// and the observers to tearDownConnection() on the server's strand, where they cannot overlap with
// another step. Without a server there is no bookkeeping left, just the endpoint to close.
void BusServer::connectionEnded(const std::weak_ptr<BusServer>& weak, const std::shared_ptr<ConnectionState>& state,
    std::exception_ptr failure)
{
    state->channel->close();
    auto self = weak.lock();
    if (!self) {
        state->rpc->closeConnection();
        return;
    }
    if (failure) {
        self->logger_.debug(fmt::format("conexión {} terminó con error: {}", state->number, failureText(failure)));
    }
    asio::co_spawn(self->strand(), tearDownConnection(self, state->number), asio::detached);
}

Awaitable<JSONValue> BusServer::helloEntry(std::weak_ptr<BusServer> weak, std::uint64_t number,
    std::optional<JSONValue> params)
{
    auto self = weak.lock();
    if (!self) {
        throw JSONRPCError(RPCErrorCode::internalError, "server caído");
    }
    // Hops from the connection's side to the server's strand; `self` holds the server until the
    // hello has been answered.
    co_return co_await runUncancelled(self->strand(), handleHello(self, number, std::move(params)));
}

// A refusal is an ordinary result with accepted = false, not a JSON-RPC error, so BusClient can
// read the reason and raise helloRejected. The server leaves the connection open, and another
// hello may follow on it.
JSONValue BusServer::helloRefusal(std::string reason) const
{
    HelloResponse response;
    response.accepted = false;
    response.protocolVersion = config_.protocolVersion;
    response.capabilities = config_.capabilities;
    response.reason = std::move(reason);
    return MirvaloJSON::fromTree(response.toJSON());
}

// Decodes the request, checks the version, asks the identity check if there is one, then stores
// the hello and opens the methods. Nothing is written to the connection's state before the last
// refusal is past, so a refused hello leaves the state as it was.
Awaitable<JSONValue> BusServer::handleHello(std::shared_ptr<BusServer> self, std::uint64_t number,
    std::optional<JSONValue> params)
{
    std::optional<HelloRequest> hello;
    if (params) {
        try {
            hello = HelloRequest::decode(MirvaloJSON::toTree(*params));
        } catch (const std::exception&) {
        }
    }
    // Absent parameters and parameters that do not decode end in the same invalidParams error.
    if (!hello) {
        throw JSONRPCError(RPCErrorCode::invalidParams, "service.hello exige HelloRequest");
    }
    if (!ProtocolCompatibility::isCompatible(hello->protocolVersion, self->config_.protocolVersion)) {
        co_return self->helloRefusal(fmt::format("protocolVersion {} incompatible: la plataforma habla {}.x",
            hello->protocolVersion, self->platformMajor_));
    }

    // May be null if the connection has already ended; the context then has no credentials, and
    // the check for null further down refuses the hello.
    auto state = self->findConnection(number);
    auto context = std::make_shared<const CallerContext>(CallerContext{hello->clientId, hello->capabilities,
        hello->sessionId, state ? state->credentials : std::nullopt});

    if (self->config_.identityCheck) {
        std::optional<IdentityDecision> decision;
        std::exception_ptr failure;
        try {
            decision = co_await self->config_.identityCheck(*context);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            if (isCancellation(failure)) {
                std::rethrow_exception(failure); // the connection ended meanwhile
            }
            // A check that throws counts as a refusal, with the error's text as the reason.
            decision = IdentityDecision::refuse(failureText(failure));
        }
        if (!decision->isAccepted()) {
            self->logger_.warning("hello rechazado",
                {{"client", hello->clientId}, {"peer", peerText(context->credentials, "?")},
                    {"razon", *decision->refusal()}});
            co_return self->helloRefusal(*decision->refusal());
        }
        if (decision->binding() != Binding::none) {
            // The context is const once built, so the binding goes into a copy, which then takes
            // its place.
            auto bound = std::make_shared<CallerContext>(*context);
            bound->binding = decision->binding();
            context = std::move(bound);
        }
        state = self->findConnection(number); // the connection may have ended during the check
    }
    if (!state) {
        // Nothing is bound and nobody hears of a connection that has already gone.
        co_return self->helloRefusal("conexión cerrada");
    }

    {
        std::lock_guard lock(self->mutex_);
        state->hello = *hello;
        state->context = context;
    }
    // Done before the answer is returned, so a request the client sends right after an accepted
    // hello meets the registered methods and not the gate.
    self->enableMethods(state, context);
    self->logger_.info("hello aceptado", {{"client", hello->clientId}, {"peer", peerText(state->credentials, "?")}});
    std::vector<HelloObserver> observers;
    {
        std::lock_guard lock(self->mutex_);
        observers = self->helloObservers_;
    }
    // Runs for each accepted hello, a repeated one included, and outside the lock, so an observer
    // may call members that take mutex_.
    for (const auto& observer : observers) {
        observer(hello->clientId, state->credentials);
    }

    HelloResponse response;
    response.accepted = true;
    response.protocolVersion = self->config_.protocolVersion;
    response.capabilities = self->config_.capabilities;
    response.sessionId = hello->sessionId;
    co_return MirvaloJSON::fromTree(response.toJSON());
}

void BusServer::enableMethods(const std::shared_ptr<ConnectionState>& state,
    std::shared_ptr<const CallerContext> context)
{
    RPCConnection& rpc = *state->rpc;
    rpc.setFallbackHandler(unknownMethod);
    std::vector<std::pair<std::string, std::shared_ptr<const Handler>>> methods;
    {
        std::lock_guard lock(mutex_);
        // A snapshot, so that the endpoint's own code does not run under the server's lock.
        methods.assign(methodHandlers_.begin(), methodHandlers_.end());
    }
    for (auto& [name, handler] : methods) {
        // The endpoint keeps this function, and so the handler and the context, alive
        // until each call has ended.
        rpc.registerHandler(name, [handler = handler, context](std::optional<JSONValue> params) {
            return (*handler)(*context, std::move(params));
        });
    }
    // One forwarder per connection: a repeated hello changes the context it reads, not
    // the number of forwarders.
    if (!state->forwarding) {
        state->forwarding = true;
        spawnSerialized(forwardNotifications(weak_from_this(), state, rpc.notifications()));
    }
}

Awaitable<void> BusServer::forwardNotifications(std::weak_ptr<BusServer> weak, std::shared_ptr<ConnectionState> state,
    RPCConnection::NotificationStream notifications)
{
    while (auto notification = co_await notifications.next()) {
        auto self = weak.lock();
        if (!self) {
            co_return;
        }
        // Read anew for each notification: a repeated hello or an observer added later takes
        // effect from the next one. The context is not null here, because handleHello() stores it
        // before enableMethods() starts this loop.
        std::shared_ptr<const CallerContext> context;
        std::vector<NotificationObserver> observers;
        {
            std::lock_guard lock(self->mutex_);
            context = state->context;
            observers = self->notificationObservers_;
        }
        for (const auto& observer : observers) {
            observer(*context, notification->method, notification->params);
        }
    }
}

Awaitable<void> BusServer::tearDownConnection(std::shared_ptr<BusServer> self, std::uint64_t number)
{
    std::shared_ptr<ConnectionState> state;
    std::optional<std::string> clientId;
    std::vector<DisconnectObserver> observers;
    {
        std::lock_guard lock(self->mutex_);
        auto found = self->connections_.find(number);
        // The entry decides who ends the connection. If stop() has already taken the map, nothing
        // is found and the disconnect observers are not called.
        if (found == self->connections_.end()) {
            co_return;
        }
        // Moved out before the erase, so the state outlives its map entry and can be closed
        // without the lock.
        state = std::move(found->second);
        self->connections_.erase(found);
        if (state->hello) {
            clientId = state->hello->clientId;
        }
        observers = self->disconnectObservers_;
    }
    state->rpc->closeConnection();
    self->logger_.debug("conexión cerrada", {{"n", std::to_string(number)}, {"client", clientId.value_or("-")}});
    for (const auto& observer : observers) {
        // A connection that ended without an accepted hello is reported too, with an empty
        // clientId.
        observer(clientId);
    }
}

Awaitable<void> BusServer::stop()
{
    return runUncancelled(strand(), doStop(shared_from_this()));
}

Awaitable<void> BusServer::doStop(std::shared_ptr<BusServer> self)
{
    std::map<std::uint64_t, std::shared_ptr<ConnectionState>> connections;
    {
        std::lock_guard lock(self->mutex_);
        if (!self->running_) {
            co_return;
        }
        self->running_ = false;
        // Empties the map in one step: from here on lookups find no connection, and a hello still
        // waiting on its identity check ends in a refusal. The local map keeps the states alive
        // until they are closed below.
        connections.swap(self->connections_);
    }
    if (self->acceptTask_) {
        self->acceptTask_.cancel();
        self->acceptTask_ = {};
    }
    // Not null here, since doStart() sets listener_ before running_ and this point is reached only
    // when running_ was true.
    self->listener_->shutdown();
    self->listener_.reset();
    for (auto& [number, state] : connections) {
        state->channel->close();
        state->rpc->closeConnection();
    }
}

std::shared_ptr<BusServer::ConnectionState> BusServer::findConnection(std::uint64_t number) const
{
    std::lock_guard lock(mutex_);
    auto found = connections_.find(number);
    return found == connections_.end() ? nullptr : found->second;
}

// Walks the map in ascending number, so with one clientId on connections 3 and 7 the older 3 is
// returned. If `required` is given and only 7 has that binding, 7 is returned. Connections without
// an accepted hello are passed over.
std::shared_ptr<BusServer::ConnectionState> BusServer::findClient(std::string_view clientId,
    std::optional<Binding> required) const
{
    std::lock_guard lock(mutex_);
    for (const auto& [number, state] : connections_) {
        if (state->hello && state->hello->clientId == clientId
            && (!required || (state->context && state->context->binding == *required))) {
            return state;
        }
    }
    return nullptr;
}

std::optional<std::vector<std::string>> BusServer::capabilities(std::string_view clientId,
    std::optional<Binding> required) const
{
    auto state = findClient(clientId, required);
    if (!state) {
        return std::nullopt;
    }
    std::lock_guard lock(mutex_);
    // findClient() has released the lock by now, so a repeated hello may have replaced the list in
    // between. The hello itself is still there, as it is not cleared once set.
    return state->hello->capabilities;
}

// False covers both an unknown client and a failed send. True means the notification was handed to
// the endpoint without an error, not that the client has acted on it.
Awaitable<bool> BusServer::push(std::string clientId, std::string method, std::optional<JSONValue> params,
    std::optional<Binding> required)
{
    auto state = findClient(clientId, required);
    if (!state) {
        co_return false;
    }
    try {
        co_await state->rpc->notify(std::move(method), std::move(params));
    } catch (...) {
        co_return false;
    }
    co_return true;
}

Awaitable<JSONValue> BusServer::request(std::string clientId, std::string method, std::optional<JSONValue> params,
    std::chrono::steady_clock::duration timeout, std::optional<Binding> required)
{
    auto state = findClient(clientId, required);
    if (!state) {
        throw JSONRPCError(RPCErrorCode::serviceUnavailable, "cliente no conectado: " + clientId);
    }
    // The local `state` keeps the endpoint alive during the wait, even if teardown removes the
    // connection from the map. Failures of the call itself pass on unchanged.
    co_return co_await state->rpc->request(std::move(method), std::move(params), timeout);
}

// One entry per connection with an accepted hello, so a clientId connected twice is listed twice.
// connectionCount() also counts connections still before their hello and can be larger.
std::vector<std::string> BusServer::connectedClients() const
{
    std::lock_guard lock(mutex_);
    std::vector<std::string> clients;
    for (const auto& [number, state] : connections_) {
        if (state->hello) {
            clients.push_back(state->hello->clientId);
        }
    }
    return clients;
}

std::size_t BusServer::connectionCount() const
{
    std::lock_guard lock(mutex_);
    return connections_.size();
}

} // namespace mirvalo
