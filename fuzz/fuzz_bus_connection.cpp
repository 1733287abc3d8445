// The bus connection's JSON-RPC endpoint as a hostile peer drives it: a framed channel over one
// end of a socket pair with its endpoint (a handler that answers, one that fails with a
// JSON-RPC error, one that waits until the connection ends, a notification subscriber and two
// requests of its own waiting for answers), and the fuzzed bytes written raw to the other end,
// which then closes. The connection must end, every task with it, and everything must be
// released; what the endpoint wrote back must be whole JSON-RPC messages that answer the
// requests of the input as their handlers do.
//
// Input: the peer's byte stream, raw or as payloads to frame (see fuzz::busStream).

#include <sys/socket.h>

#include <chrono>
#include <future>
#include <map>
#include <optional>
#include <unordered_map>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "MirvaloBus/FrameChannel.h"
#include "MirvaloBus/RPCConnection.h"
#include "MirvaloBus/SocketError.h"
#include "MirvaloProtocol/Framing.h"
#include "MirvaloProtocol/JSONRPC.h"
#include "MirvaloRuntime/EventLoop.h"
#include "MirvaloRuntime/Sleep.h"
#include "fuzz/FuzzSupport.h"
#include "fuzz/SocketPeer.h"

using namespace mirvalo;
using namespace std::chrono_literals;

namespace {

using Params = RPCConnection::Params;

Awaitable<JSONValue> echo(Params params)
{
    co_return params.value_or(JSONValue());
}

Awaitable<JSONValue> refuse(Params params)
{
    throw JSONRPCError(RPCErrorCode::invalidParams, "rechazado", std::move(params));
    co_return JSONValue();
}

Awaitable<JSONValue> waitForEver(Params)
{
    co_await sleepFor(1h); // ends cancelled when the connection closes
    co_return JSONValue();
}

// Reads the connection until it ends, as the bus server's pump does.
Awaitable<void> pump(std::shared_ptr<FrameChannel> channel, std::shared_ptr<RPCConnection> rpc)
{
    auto inbound = channel->inbound();
    try {
        while (auto frame = co_await inbound.next()) {
            co_await rpc->handleFrame(std::move(*frame));
        }
    } catch (const FramingError&) {
    } catch (const SocketError&) {
    }
    channel->close();
    rpc->closeConnection();
}

Awaitable<void> drain(RPCConnection::NotificationStream notifications)
{
    while (co_await notifications.next()) {
    }
}

// One request of the endpoint's own: answered by the peer, refused by it, or ended by the close.
Awaitable<void> ask(std::shared_ptr<RPCConnection> rpc, std::string method)
{
    try {
        co_await rpc->request(std::move(method), std::nullopt, 1h);
    } catch (const JSONRPCError&) {
    } catch (const RPCConnection::ConnectionError& error) {
        fuzz::check(error.kind() == RPCConnection::ConnectionError::Kind::closed, "una petición terminó sin cerrarse");
    }
}

template <typename T>
void finish(std::future<T>& future, const char* what)
{
    if (future.wait_for(fuzz::hangLimit) != std::future_status::ready) fuzz::fail(what);
    future.get(); // any other failure escapes and ends the run
}

// What the endpoint wrote must be whole messages, each an answer to a request of the input (or
// to a frame that did not decode) as its handler gives it, or one of the endpoint's requests.
void checkAnswers(std::string_view input, std::string_view answers)
{
    std::unordered_map<JSONRPCID, std::vector<JSONRPCMessage::Request>> requests; // by id
    for (auto& request : fuzz::busRequests(input)) requests[request.id].push_back(request);
    FrameDecoder decoder;
    const std::vector<std::string> frames = fuzz::readBack([&] {
        try {
            return decoder.append(answers);
        } catch (const FramingError& error) {
            fuzz::fail("el endpoint escribió un frame demasiado grande", error.description());
        }
    }, "el endpoint escribió algo ilegible", answers);
    int ownRequests = 0;
    for (const std::string& frame : frames) {
        const JSONRPCMessage message =
            fuzz::readBack([&] { return JSONRPCMessage::decode(frame); }, "el endpoint escribió un mensaje ilegible", frame);
        if (const auto* request = message.asRequest()) {
            fuzz::check(request->method == "peer.ping" && ++ownRequests <= 2, "el endpoint envió una petición ajena", frame);
            continue;
        }
        fuzz::check(!message.asNotification(), "el endpoint envió una notificación", frame);
        const JSONRPCID* id = message.id();
        if (!id) {
            fuzz::check(message.asErrorResponse() && message.asErrorResponse()->error.code() == RPCErrorCode::parseError,
                        "una respuesta sin id que no es un error de parseo", frame);
            continue;
        }
        const auto found = requests.find(*id);
        fuzz::check(found != requests.end(), "una respuesta a un id que nadie pidió", frame);
        if (found->second.size() != 1) continue; // a repeated id: which one is answered is open
        const JSONRPCMessage::Request& request = found->second.front();
        if (request.method == "echo") {
            fuzz::check(message.asResponse() && message.asResponse()->result == request.params.value_or(JSONValue()),
                        "echo no devolvió sus parámetros", frame);
        } else if (request.method == "fail") {
            const auto* error = message.asErrorResponse();
            fuzz::check(error && error->error == JSONRPCError(RPCErrorCode::invalidParams, "rechazado", request.params),
                        "fail no devolvió su error", frame);
        } else if (request.method == "wait") {
            const auto* error = message.asErrorResponse();
            fuzz::check(error && error->error.code() == RPCErrorCode::internalError && error->error.message() == "cancelado",
                        "wait no terminó cancelado", frame);
        } else {
            const auto* error = message.asErrorResponse();
            fuzz::check(error && error->error.code() == RPCErrorCode::methodNotFound, "un método desconocido no se rechazó", frame);
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // One thread: fewer interleavings that look like new coverage, and cheaper hops.
    static EventLoop& loop = [] () -> EventLoop& {
        auto* made = new EventLoop(1);
        made->start();
        return *made;
    }();
    const std::string input = fuzz::busStream(fuzz::asText(data, size));
    const bool drop = fuzz::dropsConnection(fuzz::asText(data, size));

    int fds[2];
    fuzz::check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0, "socketpair falló");
    SocketDescriptor peer(fds[1]);

    std::weak_ptr<FrameChannel> channelGone;
    std::weak_ptr<RPCConnection> rpcGone;
    std::string answers;
    {
        auto channel = FrameChannel::adopt(SocketDescriptor(fds[0]), loop.executor());
        auto rpc = RPCConnection::make([channel](std::string payload) { return channel->write(std::move(payload)); },
            channel->strand(), [channel](std::string& payload) { return channel->tryWrite(payload); });
        channelGone = channel;
        rpcGone = rpc;
        rpc->registerHandler("echo", echo);
        rpc->registerHandler("fail", refuse);
        rpc->registerHandler("wait", waitForEver);

        const Strand& strand = channel->strand();
        auto subscriber = boost::asio::co_spawn(strand, drain(rpc->notifications()), boost::asio::use_future);
        auto first = boost::asio::co_spawn(strand, ask(rpc, "peer.ping"), boost::asio::use_future);
        auto second = boost::asio::co_spawn(strand, ask(rpc, "peer.ping"), boost::asio::use_future);
        auto reading = boost::asio::co_spawn(strand, pump(channel, rpc), boost::asio::use_future);

        if (drop) {
            fuzz::writeAndDrop(peer.release(), input);
        } else {
            answers = fuzz::exchange(peer.get(), input);
        }
        finish(reading, "la conexión no terminó");
        finish(first, "una petición no terminó al cerrarse la conexión");
        finish(second, "una petición no terminó al cerrarse la conexión");
        finish(subscriber, "las notificaciones no terminaron al cerrarse la conexión");
        fuzz::check(rpc->isClosed() && channel->isClosed(), "la conexión terminó sin cerrarse");
    }
    fuzz::waitUntil([&] { return rpcGone.expired() && channelGone.expired(); },
                    "la conexión sigue viva cuando todo terminó");
    fuzz::settle(loop.context());
    if (!drop) checkAnswers(input, answers);
    return 0;
}
