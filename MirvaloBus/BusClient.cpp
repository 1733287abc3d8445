/*
 * Holds one connection to the bus as a unit: channel, endpoint and generation number sit together
 * in current_, and serverHello_ is filled once the server has accepted the hello. Connecting and
 * closing run on the strand, while requests and notifications copy the endpoint pointer under
 * mutex_ and then work without the lock. The reader started in doConnect() feeds the endpoint and,
 * at its end, spawns handleDisconnect(), which clears the state and tells the observers. Another
 * connection may be held by then, so clean-up that belongs to one connection compares generations
 * before it clears anything.
 */
#include "MirvaloBus/BusClient.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "MirvaloBus/ConnectionReader.h"
#include "MirvaloBus/FailureText.h"
#include "MirvaloBus/FrameChannel.h"
#include "MirvaloBus/StrandHop.h"
#include "MirvaloProtocol/BusMethod.h"
#include "MirvaloProtocol/MirvaloJSON.h"
#include "MirvaloRuntime/CancelledError.h"
#include "MirvaloRuntime/Sleep.h"

namespace mirvalo {

namespace asio = boost::asio;

BusClient::ClientError::ClientError(Kind kind, std::optional<std::string> reason, int attempts, std::string description)
    : Error(std::move(description)), kind_(kind), reason_(std::move(reason)), attempts_(attempts)
{
}

BusClient::ClientError BusClient::ClientError::helloRejected(std::optional<std::string> reason)
{
    // Built before the next line moves `reason` away; the other order would read a moved-from
    // string.
    std::string description = "hello rechazado: " + reason.value_or("sin razón");
    return ClientError(Kind::helloRejected, std::move(reason), 0, std::move(description));
}

BusClient::ClientError BusClient::ClientError::connectFailed(int attempts)
{
    return ClientError(Kind::connectFailed, std::nullopt, attempts, fmt::format("conexión fallida tras {} intentos", attempts));
}

BusClient::ClientError BusClient::ClientError::notConnected()
{
    return ClientError(Kind::notConnected, std::nullopt, 0, "no conectado");
}

Logger BusClient::defaultLogger()
{
    return Logger("net.kelvandor.mirvalo.bus-client", "MirvaloBus");
}

std::shared_ptr<BusClient> BusClient::make(Configuration config, Logger logger, EventLoop* group)
{
    // The constructor is private, so std::make_shared cannot reach it.
    return std::shared_ptr<BusClient>(
        new BusClient(std::move(config), std::move(logger), group ? *group : EventLoop::shared()));
}

BusClient::BusClient(Configuration config, Logger logger, EventLoop& group)
    : SerialObject(group.executor()), config_(std::move(config)), logger_(std::move(logger))
{
}

// The reading of a connection holds its client, so a client goes only when none of its
// connections is being read.
BusClient::~BusClient() = default;

std::optional<HelloResponse> BusClient::serverHello() const
{
    std::lock_guard lock(mutex_);
    return serverHello_;
}

bool BusClient::isConnected() const
{
    std::lock_guard lock(mutex_);
    // False between the start of doConnect() and the accepted hello, although currentEndpoint()
    // already returns the new endpoint in that time.
    return current_ && serverHello_;
}

std::shared_ptr<RPCConnection> BusClient::currentEndpoint() const
{
    std::lock_guard lock(mutex_);
    return current_ ? current_->rpc : nullptr;
}

// The list and the current endpoint are updated under one lock, the same one doConnect() holds
// while it copies the list and sets current_. A registration during a connect is therefore either
// copied to the new endpoint or put on it directly, and is not lost between the two.
void BusClient::registerHandler(std::string method, Handler handler)
{
    std::lock_guard lock(mutex_);
    if (current_) {
        current_->rpc->registerHandler(method, handler);
    }
    pendingHandlers_.emplace_back(std::move(method), std::move(handler));
}

void BusClient::onDisconnect(DisconnectObserver observer)
{
    std::lock_guard lock(mutex_);
    disconnectObservers_.push_back(std::move(observer));
}

Awaitable<HelloResponse> BusClient::connect()
{
    // Not a coroutine itself: shared_from_this() runs at the call, so the returned awaitable owns
    // the client even if the caller drops its pointer before awaiting.
    return runUncancelled(strand(), doConnect(shared_from_this()));
}

Awaitable<HelloResponse> BusClient::doConnect(std::shared_ptr<BusClient> self)
{
    // A connection still held is not left open unnoticed: it ends first.
    self->closeHeld();

    // The connection lives on the client's own loop, with the client's own steps.
    auto channel = FrameChannel::connect(self->config_.socketPath, self->strand());
    // The lambdas own the channel, so it outlives every write made through them.
    auto rpc = RPCConnection::make(
        [channel](std::string payload) { return channel->write(std::move(payload)); },
        channel->strand(), [channel](std::string& payload) { return channel->tryWrite(payload); });
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(self->mutex_);
        // Incremented before use, from 0: the first connection is generation 1 and the next is 2.
        generation = ++self->lastGeneration_;
        // Before the hello: a request of the server right after it finds its handler.
        for (const auto& [method, handler] : self->pendingHandlers_) {
            rpc->registerHandler(method, handler);
        }
        self->current_ = Connection{generation, channel, rpc};
        self->serverHello_.reset();
    }
    // The reading holds the client until the connection has ended and been reported.
    ConnectionReader::start(channel, rpc, [self, generation, channel, rpc](std::exception_ptr failure) {
        channel->close();
        if (failure) {
            self->logger_.debug("conexión cerrada: " + failureText(failure));
        }
        // State change and observers become a step of their own on the strand, and the captured
        // `self` passes into that coroutine, so the client lives until the observers have
        // returned.
        asio::co_spawn(self->strand(), handleDisconnect(self, generation, rpc), asio::detached);
    });

    // The reader must be running by now, since the answer to this request comes in through it.
    HelloRequest hello;
    hello.clientId = self->config_.clientId;
    hello.protocolVersion = self->config_.protocolVersion;
    hello.capabilities = self->config_.capabilities;
    hello.sessionId = self->config_.sessionId;
    JSONValue params = MirvaloJSON::fromTree(hello.toJSON());
    std::string method(BusMethod::serviceHello);
    std::optional<HelloResponse> response;
    std::exception_ptr failure;
    try {
        JSONValue result = co_await rpc->request(std::move(method), std::move(params), helloTimeout);
        // An answer that does not decode lands in the same catch as a failed request, so it closes
        // the connection too.
        response = HelloResponse::decode(MirvaloJSON::toTree(result));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // Closes by generation, because the strand may have run other steps while the request was
        // suspended and current_ may already be empty or newer.
        self->closeHeld(generation);
        std::rethrow_exception(failure);
    }
    if (!response->accepted) {
        self->closeHeld(generation);
        throw ClientError::helloRejected(response->reason);
    }
    std::lock_guard lock(self->mutex_);
    // If the connection ended after the answer came, the caller still gets the response but
    // serverHello_ stays empty, so isConnected() does not report a connection that has gone.
    if (self->current_ && self->current_->generation == generation) {
        self->serverHello_ = *response;
    }
    co_return *response;
}

Awaitable<void> BusClient::handleDisconnect(std::shared_ptr<BusClient> self, std::uint64_t generation,
    std::shared_ptr<RPCConnection> rpc)
{
    rpc->closeConnection(); // this connection's own endpoint, whatever the client holds now
    std::vector<DisconnectObserver> observers;
    {
        std::lock_guard lock(self->mutex_);
        if (self->current_ && self->current_->generation == generation) {
            self->current_.reset();
            self->serverHello_.reset();
        }
        // Copied under the lock and called without it: an observer may call isConnected() or
        // onDisconnect(), which would deadlock on mutex_ otherwise. The observers run even when
        // the generation no longer matches, since this connection has ended either way.
        observers = self->disconnectObservers_;
    }
    for (const auto& observer : observers) {
        observer();
    }
    co_return;
}

// Takes the connection out under the lock and closes it outside. With generation 3 given while 4
// is held, it returns and leaves 4 alone. The handleDisconnect() that follows then finds current_
// empty or newer and has only the endpoint and the observers left to deal with.
void BusClient::closeHeld(std::optional<std::uint64_t> generation)
{
    std::optional<Connection> taken;
    {
        std::lock_guard lock(mutex_);
        if (!current_ || (generation && current_->generation != *generation)) {
            return;
        }
        taken = std::move(current_);
        // A moved-from optional still holds a value, so without this reset current_ would look
        // like a live connection with null pointers.
        current_.reset();
        serverHello_.reset();
    }
    taken->rpc->closeConnection();
    taken->channel->close();
}

Awaitable<void> BusClient::close()
{
    return runUncancelled(strand(), doClose(shared_from_this()));
}

Awaitable<void> BusClient::doClose(std::shared_ptr<BusClient> self)
{
    self->closeHeld();
    co_return;
}

Awaitable<HelloResponse> BusClient::connectWithRetry(std::vector<Duration> backoff)
{
    return retry(shared_from_this(), std::move(backoff));
}

Awaitable<HelloResponse> BusClient::retry(std::shared_ptr<BusClient> self, std::vector<Duration> backoff)
{
    // The leading zero is the immediate first attempt. A backoff of {1 s, 5 s} gives waits {0, 1
    // s, 5 s}: three attempts, with sleeps before the second and the third. An empty backoff gives
    // one attempt.
    std::vector<Duration> waits{Duration::zero()};
    waits.insert(waits.end(), backoff.begin(), backoff.end());
    std::exception_ptr failure;
    for (std::size_t attempt = 0; attempt < waits.size(); ++attempt) {
        if (waits[attempt] > Duration::zero()) {
            co_await sleepFor(waits[attempt]); // a cancelled sleep ends the retry
        }
        try {
            co_return co_await self->connect();
        } catch (const ClientError& error) {
            if (error.kind() != ClientError::Kind::notConnected) {
                throw; // a refused hello: trying again changes nothing
            }
            failure = std::current_exception();
        } catch (...) {
            failure = std::current_exception();
        }
        // A cancelled attempt ends the loop here; otherwise it would count as a failed one and the
        // next wait would begin.
        if (isCancellation(failure)) {
            std::rethrow_exception(failure);
        }
        self->logger_.debug(fmt::format("intento {} falló: {}", attempt + 1, failureText(failure)));
    }
    // `failure` is set here: there is at least one attempt, and each pass returns, throws or
    // stores its error.
    std::rethrow_exception(failure); // the last attempt's own error
}

Awaitable<JSONValue> BusClient::request(std::string method, std::optional<JSONValue> params, Duration timeout)
{
    // The local pointer keeps this endpoint alive while the answer is awaited, even if the client
    // closes or connects anew meanwhile.
    auto rpc = currentEndpoint();
    if (!rpc) {
        throw ClientError::notConnected();
    }
    co_return co_await rpc->request(std::move(method), std::move(params), timeout);
}

Awaitable<void> BusClient::notify(std::string method, std::optional<JSONValue> params)
{
    auto rpc = currentEndpoint();
    if (!rpc) {
        throw ClientError::notConnected();
    }
    co_await rpc->notify(std::move(method), std::move(params));
}

RPCConnection::NotificationStream BusClient::notifications()
{
    if (auto rpc = currentEndpoint()) {
        return rpc->notifications();
    }
    // A stream finished before it is handed out lets the caller's reading loop end at once, with
    // no special case for a missing connection.
    auto [stream, producer] = RPCConnection::NotificationStream::make();
    producer.finish();
    return std::move(stream);
}

} // namespace mirvalo
