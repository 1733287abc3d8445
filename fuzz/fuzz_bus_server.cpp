// The bus server's hello gate as a hostile client drives it: one server listens on a socket
// of its own for the whole run (methods "echo" and "whoami", an identity check that refuses
// the client "intruso" and fails for "falla", observers of hellos, notifications and
// disconnections), and each input is the raw byte stream of one client, which then closes.
// The connection must end and be torn down; what the server wrote back must be whole
// JSON-RPC answers, no request before an accepted hello may reach a method, and no refused
// identity may be accepted.
//
// Input: the client's byte stream, raw or as payloads to frame (see fuzz::busStream).

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <unordered_map>
#include <optional>
#include <string>
#include <vector>

#include "MirvaloBus/BusServer.h"
#include "MirvaloProtocol/Framing.h"
#include "MirvaloProtocol/Handshake.h"
#include "MirvaloProtocol/JSONRPC.h"
#include "MirvaloProtocol/MirvaloJSON.h"
#include "MirvaloRuntime/EventLoop.h"
#include "fuzz/FuzzSupport.h"
#include "fuzz/SocketPeer.h"

using namespace mirvalo;

namespace {

using Caller = BusServer::CallerContext;

Awaitable<JSONValue> echo(const Caller&, std::optional<JSONValue> params)
{
    co_return params.value_or(JSONValue());
}

Awaitable<JSONValue> whoami(const Caller& caller, std::optional<JSONValue>)
{
    co_return JSONValue(caller.clientId);
}

Awaitable<BusServer::IdentityDecision> checkIdentity(const Caller& caller)
{
    if (caller.clientId == "falla") throw Error("comprobación de identidad fallida");
    if (caller.clientId == "intruso") co_return BusServer::IdentityDecision::refuse("identidad rechazada");
    co_return BusServer::IdentityDecision::accept();
}

struct Fixture {
    std::string path;
    EventLoop* loop = nullptr;
    std::shared_ptr<BusServer> server;
    std::atomic<std::uint64_t> disconnections{0};
    std::uint64_t clients = 0;
};

Fixture& fixture()
{
    static Fixture* made = [] {
        auto* setup = new Fixture;
        setup->path = (fuzz::scratchFolder() / "bus.sock").string();
        BusServer::Configuration config;
        config.socketPath = setup->path;
        config.capabilities = {"events"};
        config.identityCheck = checkIdentity;
        Logger logger = BusServer::defaultLogger();
        logger.setLevel(LogLevel::trace); // every line is formatted, none written
        logger.setSink([](std::string_view) {});
        // One loop thread: fewer interleavings that look like new coverage, and cheaper hops.
        auto* loop = new EventLoop(1);
        loop->start();
        setup->loop = loop;
        setup->server = BusServer::make(std::move(config), std::move(logger), loop);
        setup->server->registerMethod("echo", echo);
        setup->server->registerMethod("whoami", whoami);
        setup->server->onHello([](const std::string&, const std::optional<PeerCredentials>&) {});
        setup->server->onNotification([](const Caller& caller, const std::string&, const std::optional<JSONValue>&) {
            fuzz::check(caller.clientId != "intruso" && caller.clientId != "falla",
                        "una notificación de un cliente rechazado llegó a los observadores");
        });
        setup->server->onDisconnect([setup](const std::optional<std::string>&) { ++setup->disconnections; });
        loop->runToCompletion(setup->server->start());
        return setup;
    }();
    return *made;
}

void checkAnswers(std::string_view input, std::string_view answers)
{
    const std::vector<JSONRPCMessage::Request> requests = fuzz::busRequests(input);
    std::unordered_map<JSONRPCID, int> uses; // how many requests carry each id
    for (const auto& request : requests) ++uses[request.id];
    // The requests that precede every hello, by id: the gate refuses them all.
    std::unordered_map<JSONRPCID, std::string> beforeHello;
    // The hellos with ids of their own, by id: their client ids.
    std::unordered_map<JSONRPCID, std::string> hellos;
    bool helloSeen = false;
    for (const auto& request : requests) {
        const JSONRPCID& id = request.id;
        if (request.method == "service.hello") {
            helloSeen = true;
            if (uses[id] == 1 && request.params) {
                if (auto hello = fuzz::attempt([&] { return HelloRequest::decode(MirvaloJSON::toTree(*request.params)); }))
                    hellos[id] = hello->clientId;
            }
        } else if (!helloSeen && uses[id] == 1) {
            beforeHello[id] = request.method;
        }
    }

    FrameDecoder decoder;
    std::vector<std::string> frames;
    try {
        frames = decoder.append(answers);
    } catch (const FramingError& error) {
        fuzz::fail("el servidor escribió un frame demasiado grande", error.description());
    }
    for (const std::string& frame : frames) {
        const JSONRPCMessage message =
            fuzz::readBack([&] { return JSONRPCMessage::decode(frame); }, "el servidor escribió un mensaje ilegible", frame);
        fuzz::check(message.kind() == JSONRPCMessage::Kind::response || message.kind() == JSONRPCMessage::Kind::errorResponse,
                    "el servidor envió algo que no es una respuesta", frame);
        const JSONRPCID* id = message.id();
        if (!id) continue;
        const JSONRPCID& key = *id;
        fuzz::check(uses.contains(key), "una respuesta a un id que nadie pidió", frame);
        if (beforeHello.contains(key)) {
            const auto* refusal = message.asErrorResponse();
            fuzz::check(refusal && refusal->error.code() == RPCErrorCode::invalidRequest,
                        "una petición anterior al hello llegó a un método", frame);
        }
        if (const auto hello = hellos.find(key); hello != hellos.end() && message.asResponse()) {
            const HelloResponse response = fuzz::readBack(
                [&] { return HelloResponse::decode(MirvaloJSON::toTree(message.asResponse()->result)); },
                "la respuesta al hello no es un HelloResponse", frame);
            if (hello->second == "intruso" || hello->second == "falla")
                fuzz::check(!response.accepted, "se aceptó un hello de una identidad rechazada", frame);
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Fixture& bus = fixture();
    const std::string input = fuzz::busStream(fuzz::asText(data, size));
    const bool drop = fuzz::dropsConnection(fuzz::asText(data, size));

    const int fd = fuzz::connectTo(bus.path);
    std::string answers;
    if (drop) {
        fuzz::writeAndDrop(fd, input);
    } else {
        answers = fuzz::exchange(fd, input);
        ::close(fd);
    }
    const std::uint64_t expected = ++bus.clients;
    fuzz::waitUntil([&] { return bus.disconnections.load() == expected; }, "la conexión no se desmontó");
    fuzz::check(bus.server->connectionCount() == 0, "quedó una conexión en la tabla del servidor");
    fuzz::settle(bus.loop->context());
    if (!drop) checkAnswers(input, answers);
    return 0;
}
