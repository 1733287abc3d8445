#pragma once

#include "BusTestSupport.h"
#include "MirvaloBus/BusClient.h"
#include "MirvaloBus/BusServer.h"
#include "MirvaloBus/FrameChannel.h"
#include "MirvaloBus/RPCConnection.h"
#include "MirvaloProtocol/BusMethod.h"
#include "MirvaloProtocol/Handshake.h"
#include "MirvaloProtocol/MirvaloJSON.h"
#include "MirvaloRuntime/OneShot.h"
#include "MirvaloRuntime/Sleep.h"
#include "MirvaloRuntime/Task.h"

#include <boost/json/value.hpp>

namespace mirvalo::testing {

// A bare bus peer: a framed connection and an endpoint, with no handshake of its own, so
// tests can send what a well-behaved client never would.
class RawPeer {
public:
    static std::shared_ptr<RawPeer> connect(const std::string& path, EventLoop& loop)
    {
        auto peer = std::shared_ptr<RawPeer>(new RawPeer());
        peer->channel = FrameChannel::connect(path, loop.executor());
        peer->rpc = RPCConnection::make(
            [channel = peer->channel](std::string payload) { return channel->write(std::move(payload)); },
            peer->channel->strand());
        spawn(peer->channel->strand(), pump(peer->channel, peer->rpc, peer->ended));
        return peer;
    }

    ~RawPeer()
    {
        channel->close();
        rpc->closeConnection();
    }

    Awaitable<JSONValue> call(std::string method, std::optional<JSONValue> params = std::nullopt)
    {
        return rpc->request(std::move(method), std::move(params), std::chrono::seconds(20));
    }

    Awaitable<HelloResponse> hello(std::string clientId, std::string version = "1.1.0",
        std::vector<std::string> capabilities = {}, std::optional<std::string> sessionId = std::nullopt)
    {
        HelloRequest request{std::move(clientId), std::move(version), std::move(capabilities), std::move(sessionId)};
        JSONValue result = co_await call(std::string(BusMethod::serviceHello), MirvaloJSON::fromTree(request.toJSON()));
        co_return HelloResponse::decode(MirvaloJSON::toTree(result));
    }

    // The error a call fails with; a failed expectation when it succeeds.
    Awaitable<std::optional<JSONRPCError>> callError(std::string method, std::optional<JSONValue> params = std::nullopt)
    {
        try {
            co_await call(std::move(method), std::move(params));
        } catch (const JSONRPCError& error) {
            co_return error;
        }
        ADD_FAILURE() << "the call succeeded";
        co_return std::nullopt;
    }

    // True once the server has ended the connection.
    bool hasEnded() const { return ended.isSet(); }

    std::shared_ptr<FrameChannel> channel;
    std::shared_ptr<RPCConnection> rpc;
    OneShot<> ended;

private:
    RawPeer() = default;

    static Awaitable<void> pump(std::shared_ptr<FrameChannel> channel, std::shared_ptr<RPCConnection> rpc, OneShot<> ended)
    {
        auto inbound = channel->inbound();
        try {
            while (auto frame = co_await inbound.next()) {
                co_await rpc->handleFrame(std::move(*frame));
            }
        } catch (...) {
        }
        channel->close();
        rpc->closeConnection();
        ended.setValue();
    }
};

// Handlers that wait until their task is cancelled, and count how many ended so.
struct CancelledHandlers {
    std::atomic<int> started{0};
    std::atomic<int> ended{0};
    bool allEnded() const { return started.load() == ended.load(); }
};

inline Awaitable<JSONValue> waitUntilCancelled(std::shared_ptr<CancelledHandlers> handlers)
{
    ++handlers->started;
    try {
        co_await sleepFor(std::chrono::hours(1));
    } catch (...) {
        ++handlers->ended;
        throw;
    }
    co_return JSONValue();
}

inline JSONValue object(JSONValue::Object members)
{
    return JSONValue(std::move(members));
}

inline Awaitable<JSONValue> answer(JSONValue value)
{
    co_return value;
}

// A bus socket in a temporary folder, with servers and clients on the test's loop. A
// fixture built on it stops the loop in its own destructor (settleAndStop), before its
// members go.
class BusFixture : public LoopTest {
protected:
    // A server announcing the capability "traces"; `adjust` changes the rest.
    std::shared_ptr<BusServer> makeServer(Logger logger, std::function<void(BusServer::Configuration&)> adjust = {})
    {
        BusServer::Configuration config;
        config.socketPath = socketPath;
        config.capabilities = {"traces"};
        if (adjust) {
            adjust(config);
        }
        return BusServer::make(std::move(config), std::move(logger), &loop);
    }

    std::shared_ptr<BusClient> makeClient(Logger logger, std::string clientId, std::string version = "1.1.0",
        std::vector<std::string> capabilities = {})
    {
        BusClient::Configuration config;
        config.socketPath = socketPath;
        config.clientId = std::move(clientId);
        config.protocolVersion = std::move(version);
        config.capabilities = std::move(capabilities);
        return BusClient::make(std::move(config), std::move(logger), &loop);
    }

    TemporaryFolder folder = socketFolder();
    std::string socketPath = folder.file("bus.sock");
};

} // namespace mirvalo::testing
