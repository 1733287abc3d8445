/*
 * Runs a real BusServer against clients over a Unix socket in a temporary folder and checks three
 * views of it: the answers a peer gets, the calls its observers receive and the lines it logs. A
 * typical test sets up methods, starts the server, connects a peer, says service.hello and only
 * then calls, because an accepted hello is what opens a connection and fixes its methods. Raw
 * peers serve where a test needs malformed, early or oversized traffic, and BusClient where it
 * needs the ordinary client. Observers run on the loop's threads while the test runs on its own,
 * so their records share one mutex, and effects that no answer announces are polled with
 * eventually before they are asserted.
 */
#include "MirvaloBus/BusServer.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "MirvaloBus/BusClient.h"
#include "MirvaloBus/FrameByteEncoder.h"
#include "MirvaloRuntime/Sleep.h"
#include "BusFixture.h"
#include "RawFrames.h"

namespace mirvalo {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::eventuallyAsync;
using testing::object;
using testing::RawPeer;
using CallerContext = BusServer::CallerContext;

// What the server's observers saw.
struct Observed {
    // Guards the three vectors below: the observers append on the loop's threads while the test
    // thread polls the counts.
    std::mutex mutex;
    std::vector<std::pair<std::string, std::optional<PeerCredentials>>> hellos;
    // An entry is nullopt when the connection ended without an accepted hello, so it had no client
    // id to report.
    std::vector<std::optional<std::string>> disconnects;
    std::vector<std::tuple<CallerContext, std::string, std::optional<JSONValue>>> notifications;

    // Takes the lock itself, so it must not be called by code that already holds the mutex; the
    // same goes for the two counts below.
    std::size_t helloCount()
    {
        std::lock_guard lock(mutex);
        return hellos.size();
    }
    std::size_t disconnectCount()
    {
        std::lock_guard lock(mutex);
        return disconnects.size();
    }
    std::size_t notificationCount()
    {
        std::lock_guard lock(mutex);
        return notifications.size();
    }
};

// Turns the context a handler receives into JSON, so a test can compare what the server bound to
// the connection with what the hello claimed. Absent optionals are left out rather than sent as
// null, so comparing the whole object also catches a session id or peer that should not be there.
Awaitable<JSONValue> describeCaller(const CallerContext& caller, std::optional<JSONValue>)
{
    JSONValue::Array capabilities(caller.capabilities.begin(), caller.capabilities.end());
    JSONValue::Object result{{"clientId", caller.clientId}, {"capabilities", JSONValue(std::move(capabilities))}};
    if (caller.sessionId) {
        result.emplace("sessionId", *caller.sessionId);
    }
    if (caller.credentials) {
        result.emplace("peer", caller.credentials->description());
    }
    co_return JSONValue(std::move(result));
}

using testing::answer;

class BusServerTest : public testing::BusFixture {
protected:
    // The observers installed by makeServer hold a raw this and write to observed. The destructor
    // body runs before the members are destroyed, so stopping the loop here keeps a late callback
    // from reaching a record that is gone.
    ~BusServerTest() override { testing::settleAndStop(loop); }

    // A server whose observers record into `observed`.
    std::shared_ptr<BusServer> makeServer(std::function<void(BusServer::Configuration&)> adjust = {})
    {
        // The qualified name is needed because this overload hides the base's makeServer, which
        // takes the logger first.
        auto server = BusFixture::makeServer(log.logger(), std::move(adjust));
        server->onHello([this](const std::string& id, const std::optional<PeerCredentials>& peer) {
            std::lock_guard lock(observed.mutex);
            observed.hellos.emplace_back(id, peer);
        });
        server->onDisconnect([this](const std::optional<std::string>& id) {
            std::lock_guard lock(observed.mutex);
            observed.disconnects.push_back(id);
        });
        server->onNotification(
            [this](const CallerContext& caller, const std::string& method, const std::optional<JSONValue>& params) {
                std::lock_guard lock(observed.mutex);
                // The arguments are references lent for the call, so the record stores copies that
                // can be read after the callback returns.
                observed.notifications.emplace_back(caller, method, params);
            });
        return server;
    }

    std::shared_ptr<RawPeer> connectRaw() { return RawPeer::connect(socketPath, loop); }

    std::shared_ptr<BusClient> makeClient(std::string clientId, std::vector<std::string> capabilities = {})
    {
        // Clients log to a capture of their own, so the exact line counts asserted on log cover
        // the server's lines only.
        return BusFixture::makeClient(
            clientLog.logger("net.kelvandor.mirvalo.bus-client"), std::move(clientId), "1.1.0", std::move(capabilities));
    }

    // Client and server live in the same process, so the credentials the server reads from an
    // accepted socket must be this process's own effective user id and pid.
    const PeerCredentials ownCredentials{static_cast<std::uint32_t>(::geteuid()), ::getpid()};
    testing::LogCapture log;
    testing::LogCapture clientLog;
    Observed observed;
};

TEST_F(BusServerTest, EveryRequestBeforeAnAcceptedHelloMeetsTheGate)
{
    auto server = makeServer();
    run(server->start());
    auto peer = connectRaw();
    // Hellos whose params are no HelloRequest.
    const std::vector<std::optional<JSONValue>> malformed = {
        std::nullopt,
        JSONValue("no es un objeto"),
        object({{"protocolVersion", "1.1.0"}}),
        object({{"clientId", "svc.a"}}),
    };
    // One version has another major number and one is not a version at all; both must get the same
    // kind of refusal.
    const std::vector<std::string> incompatible = {"2.0.0", "abc"};
    run([&]() -> Awaitable<void> {
        auto gate = co_await peer->callError("ctl.status");
        EXPECT_EQ(gate->code(), -32600);
        EXPECT_EQ(gate->message(), "service.hello es obligatorio antes de cualquier otro método");

        // -32602, and the gate stays.
        for (const auto& params : malformed) {
            // Each params value is copied into the call. The first entry sends no params, the
            // second a string, and the last two each lack one of the required fields.
            auto error = co_await peer->callError("service.hello", params);
            EXPECT_EQ(error->code(), -32602);
            EXPECT_EQ(error->message(), "service.hello exige HelloRequest");
        }
        auto stillGated = co_await peer->callError("ctl.status");
        EXPECT_EQ(stillGated->code(), -32600);

        // Incompatible versions are ordinary answers; nothing else changes.
        for (const std::string& version : incompatible) {
            const std::vector<std::string> asked = {"ui-push"};
            // A refusal arrives as a decoded HelloResponse, not as an RPC error. The expected
            // value leaves sessionId unset, so comparing the whole struct also checks that the
            // refused hello's "s1" is not echoed.
            const HelloResponse refused = co_await peer->hello("svc.a", version, asked, "s1");
            HelloResponse expected;
            expected.accepted = false;
            expected.protocolVersion = "1.1.0";
            expected.capabilities = {"traces"};
            expected.reason = "protocolVersion " + version + " incompatible: la plataforma habla 1.x";
            EXPECT_EQ(refused, expected);
        }
        // Six hellos have been answered by now, four malformed and two incompatible, and none of
        // them may have reached an observer or the log.
        EXPECT_EQ(observed.helloCount(), 0u);
        EXPECT_TRUE(log.matching({"hello"}).empty());
        auto gatedStill = co_await peer->callError("ctl.status");
        EXPECT_EQ(gatedStill->code(), -32600);
    }());
}

TEST_F(BusServerTest, AnAcceptedHelloBindsTheMethodsRegisteredSoFarWithTheCallersContext)
{
    auto server = makeServer();
    server->registerMethod("whoami", describeCaller);
    server->registerMethod("version", [](const CallerContext&, std::optional<JSONValue>) { return answer("uno"); });
    std::atomic<bool> observerRan{false};
    // This observer is added beside the fixture's own and does not replace it: the two hellos
    // counted at the end come from the fixture's.
    server->onHello([&](const std::string&, const std::optional<PeerCredentials>&) { observerRan = true; });
    run(server->start());

    auto peer = connectRaw();
    run([&]() -> Awaitable<void> {
        const std::vector<std::string> asked = {"ui-push"};
        // The client speaks 1.7.2 and the server 1.1.0. The same major number is enough, and the
        // answer carries the server's version, not the client's.
        const HelloResponse accepted = co_await peer->hello("svc.a", "1.7.2", asked, "s1");
        // The answer leaves only after the observers ran and the methods were bound.
        EXPECT_TRUE(observerRan.load());
        HelloResponse expected;
        expected.accepted = true;
        expected.protocolVersion = "1.1.0";
        expected.capabilities = {"traces"};
        expected.sessionId = "s1";
        EXPECT_EQ(accepted, expected);

        const JSONValue caller = co_await peer->call("whoami");
        // The context holds the capabilities the client sent, here "ui-push", although the server
        // itself announces only "traces": the two lists are not intersected.
        const JSONValue expectedCaller = object({{"clientId", "svc.a"},
            {"capabilities", JSONValue(JSONValue::Array{"ui-push"})}, {"sessionId", "s1"},
            {"peer", ownCredentials.description()}});
        EXPECT_EQ(caller, expectedCaller);

        // Once the hello is accepted, an unknown method yields -32601; the gate's -32600 no longer
        // applies.
        auto unknown = co_await peer->callError("no.existe");
        EXPECT_EQ(unknown->code(), -32601);
        EXPECT_EQ(unknown->message(), "método desconocido");

        // Registered or replaced after this hello: not on this connection, on later ones.
        server->registerMethod("late", [](const CallerContext&, std::optional<JSONValue>) { return answer("tarde"); });
        // Replaces the entry new connections will bind. The first peer keeps the handler it got at
        // its hello and still answers "uno", while the second peer gets "dos".
        server->registerMethod("version", [](const CallerContext&, std::optional<JSONValue>) { return answer("dos"); });
        auto late = co_await peer->callError("late");
        EXPECT_EQ(late->code(), -32601);
        const JSONValue oldVersion = co_await peer->call("version");
        EXPECT_EQ(oldVersion, JSONValue("uno"));

        auto second = connectRaw();
        const HelloResponse secondHello = co_await second->hello("svc.b");
        EXPECT_TRUE(secondHello.accepted);
        // The session id belongs to one connection's hello: the first peer's "s1" must not leak
        // into this one.
        EXPECT_FALSE(secondHello.sessionId.has_value());
        const JSONValue lateAnswer = co_await second->call("late");
        EXPECT_EQ(lateAnswer, JSONValue("tarde"));
        const JSONValue newVersion = co_await second->call("version");
        EXPECT_EQ(newVersion, JSONValue("dos"));
    }());

    ASSERT_EQ(observed.helloCount(), 2u);
    EXPECT_EQ(observed.hellos[0], std::make_pair(std::string("svc.a"), std::optional(ownCredentials)));
    EXPECT_EQ(log.matching({"info", "hello aceptado", "client=svc.a", "peer=" + ownCredentials.description()}).size(), 1u);
}

TEST_F(BusServerTest, NotificationsSentBeforeTheHelloReachTheObserversAfterItOnceEach)
{
    auto server = makeServer();
    run(server->start());
    auto peer = connectRaw();
    run([&]() -> Awaitable<void> {
        // Sends more than the server keeps for a connection that has not said hello. It holds 256
        // and drops the oldest, so of the values 0 to 299 the first 44 are lost.
        for (int index = 0; index < 300; ++index) {
            co_await peer->rpc->notify("tray.update", JSONValue(index));
        }
        // Frames are handled in order: all 300 notifications were in before this answer.
        auto gate = co_await peer->callError("ctl.status");
        EXPECT_EQ(gate->code(), -32600);
        EXPECT_EQ(observed.notificationCount(), 0u);
        // The accepted hello releases the held notifications to the observers.
        co_await peer->hello("svc.a", "1.1.0", {}, "s1");
        EXPECT_TRUE(co_await eventuallyAsync([&] { return observed.notificationCount() == 256; }));

        // A repeated hello changes the context the forwarder reads; it adds no forwarder.
        co_await peer->hello("svc.renamed");
        co_await peer->rpc->notify("tray.update", JSONValue("después"));
        co_await peer->rpc->notify("tray.update", JSONValue("marca"));
        // Waits for at least 258, not exactly 258, so that surplus deliveries do not stall the
        // wait and are caught by the exact size check below.
        EXPECT_TRUE(co_await eventuallyAsync([&] { return observed.notificationCount() >= 258; }));
        co_await sleepFor(50ms); // a second forwarder would deliver its copies meanwhile
    }());

    std::lock_guard lock(observed.mutex);
    // 256 held notifications plus the two sent after the second hello.
    ASSERT_EQ(observed.notifications.size(), 258u);
    for (int index = 0; index < 256; ++index) {
        const auto& [caller, method, params] = observed.notifications[index];
        // These were sent before any identity existed, yet they are delivered with the context of
        // the hello that released them.
        EXPECT_EQ(caller, (CallerContext{"svc.a", {}, "s1", ownCredentials}));
        EXPECT_EQ(method, "tray.update");
        // Index 0 must hold 300 - 256 + 0 = 44 and index 255 must hold 299: the newest 256, in the
        // order they were sent.
        EXPECT_EQ(params, JSONValue(300 - 256 + index));
    }
    // The first notification after the second hello already carries the new client id.
    const auto& [caller, method, params] = observed.notifications[256];
    EXPECT_EQ(caller.clientId, "svc.renamed");
    EXPECT_EQ(params, JSONValue("después"));
}

TEST_F(BusServerTest, PushAndRequestReachTheNamedClient)
{
    auto server = makeServer();
    run(server->start());
    auto serviceA = makeClient("svc.a", {"ui-push"});
    serviceA->registerHandler("health.ping", [](std::optional<JSONValue> params) {
        return answer(object({{"ok", true}, {"echo", params ? *params : JSONValue()}}));
    });
    auto serviceB = makeClient("svc.b");
    run([&]() -> Awaitable<void> {
        co_await serviceA->connect();
        co_await serviceB->connect();
        // The stream is taken before the push is sent, so the pushed notification has a reader
        // waiting for it.
        auto pushes = serviceB->notifications();

        // Here the direction is reversed: the server asks and the client's registered handler
        // answers. The 7 comes back under "echo", which shows that the params made the trip.
        const JSONValue pong = co_await server->request("svc.a", "health.ping", JSONValue(7), 5s);
        const JSONValue expectedPong = object({{"ok", true}, {"echo", 7}});
        EXPECT_EQ(pong, expectedPong);

        const JSONValue state = object({{"n", 1}});
        EXPECT_TRUE(co_await server->push("svc.b", "ui.stateChanged", state));
        auto pushed = co_await pushes.next();
        EXPECT_TRUE(pushed && pushed->method == "ui.stateChanged");

        // An absent client is an ordinary outcome for a push, which returns false. A request has
        // no answer to give, so it throws -32002 instead.
        EXPECT_FALSE(co_await server->push("nadie", "ui.stateChanged", std::nullopt));
        try {
            co_await server->request("nadie", "health.ping", std::nullopt, 5s);
            ADD_FAILURE() << "a request reached an absent client";
        } catch (const JSONRPCError& error) {
            EXPECT_EQ(error, JSONRPCError(-32002, "cliente no conectado: nadie"));
        }
        // A method the client has no handler for is answered by its endpoint.
        try {
            co_await server->request("svc.b", "health.ping", std::nullopt, 5s);
            ADD_FAILURE() << "svc.b answered without a handler";
        } catch (const JSONRPCError& error) {
            EXPECT_EQ(error, JSONRPCError(-32601, "método desconocido: health.ping"));
        }
    }());
    EXPECT_EQ(server->capabilities("svc.a"), std::vector<std::string>{"ui-push"});
    // A connected client that announced nothing gives an empty list, while an unknown client id
    // gives nullopt; callers can tell the two apart.
    EXPECT_EQ(server->capabilities("svc.b"), std::vector<std::string>{});
    EXPECT_EQ(server->capabilities("nadie"), std::nullopt);
    EXPECT_EQ(server->connectedClients(), (std::vector<std::string>{"svc.a", "svc.b"}));
}

// A raw client socket that has said an accepted hello, for a test that must know when its
// frames are in the server's socket.
SocketDescriptor helloedSocket(const std::string& path, const std::string& clientId)
{
    // A plain blocking socket, used directly from the test thread. When writeAll returns, the
    // bytes have been handed to the kernel, a moment that a write queued on an event loop would
    // not pin down.
    SocketDescriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // The zeroed address supplies the terminating null after the copied path, which has to be
    // shorter than sun_path.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    EXPECT_EQ(::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    HelloRequest hello{clientId, "1.1.0", {}, std::nullopt};
    // The hello uses id 1, so the request a test sends later on this socket can take id 2 and its
    // answer cannot be confused with this one.
    const auto request = JSONRPCMessage::request(1, "service.hello", MirvaloJSON::fromTree(hello.toJSON()));
    EXPECT_TRUE(rawframes::writeAll(fd.get(), rawframes::framed(request.encode())));
    // Reading the answer also empties the socket. The slow handler later polls this descriptor,
    // and a leftover hello answer would look like the fast one.
    const auto answer = rawframes::readFrame(fd.get());
    EXPECT_TRUE(answer && answer->find("\"accepted\":true") != std::string::npos) << answer.value_or("(nada)");
    return fd;
}

// Both connections on one loop, so one thread: a handler that holds that thread for long
// turns between its waits lets the other connection's request through at its next wait. The
// fast request reaches the server's socket during the slow handler's first turn; its answer
// must be in the client's socket before the slow handler's third turn begins.
TEST_F(BusServerTest, ASlowHandlerDelaysAnotherConnectionsAnswerByOneTurnAtMost)
{
    // A separate loop with a single thread for the server only. The raw peer and run stay on the
    // fixture's loop, so the client side keeps moving while the handler holds this thread.
    EventLoop oneLoop(1);
    oneLoop.start();
    std::mutex mutex;
    std::vector<std::string> events;
    auto record = [&](std::string event) {
        std::lock_guard lock(mutex);
        events.push_back(std::move(event));
    };
    std::atomic<bool> fastRequestSent{false};
    // Set before the slow request is sent, so the handler finds the real descriptor when it polls.
    int fastClient = -1;
    auto slow = [&](const CallerContext&, std::optional<JSONValue>) -> Awaitable<JSONValue> {
        record("lento 1");
        // The whole first turn holds the loop's thread.
        EXPECT_TRUE(eventually([&] { return fastRequestSent.load(); }));
        // Even a zero wait suspends the coroutine, which gives the loop's thread to the other
        // connection's pending work.
        co_await sleepFor(0ms);
        record("lento 2");
        co_await sleepFor(0ms);
        pollfd answerWaiting{fastClient, POLLIN, 0};
        // A timeout of 0 makes poll report the present state without waiting: the answer is either
        // already in the client's socket or it is late.
        record(::poll(&answerWaiting, 1, 0) == 1 ? "lento 3: respuesta rápida recibida" : "lento 3: sin respuesta rápida");
        co_return JSONValue("lento");
    };
    auto fast = [&](const CallerContext&, std::optional<JSONValue>) -> Awaitable<JSONValue> {
        record("rápido");
        co_return JSONValue("rápido");
    };
    BusServer::Configuration config;
    config.socketPath = socketPath;
    // Built directly, because the fixture's makeServer would put the server on the shared loop.
    auto server = BusServer::make(config, log.logger(), &oneLoop);
    server->registerMethod("test.slow", slow);
    server->registerMethod("test.fast", fast);
    oneLoop.runToCompletion(server->start());

    SocketDescriptor fastSocket = helloedSocket(socketPath, "svc.rapido");
    fastClient = fastSocket.get();
    auto slowPeer = connectRaw();
    run(slowPeer->hello("svc.lento"));
    // Spawned rather than run, so the test thread stays free to send the fast request while the
    // slow handler is busy.
    auto slowCall = spawn(loop.executor(), slowPeer->call("test.slow"));
    // The first event proves that the slow handler is on the thread; a fast request sent earlier
    // could be served before it.
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(mutex);
        return !events.empty();
    }));
    const auto request = JSONRPCMessage::request(2, "test.fast");
    ASSERT_TRUE(rawframes::writeAll(fastClient, rawframes::framed(request.encode())));
    // Raised only after the write has finished, so the slow handler's first turn cannot end before
    // the request is in the socket.
    fastRequestSent = true;

    EXPECT_EQ(run(slowCall.wait()), JSONValue("lento"));
    const auto fastAnswer = rawframes::readFrame(fastClient);
    ASSERT_TRUE(fastAnswer.has_value());
    EXPECT_EQ(JSONRPCMessage::decode(*fastAnswer), JSONRPCMessage::response(2, JSONValue("rápido")));
    std::lock_guard lock(mutex);
    // Three slow turns and one fast call. Only the first and last events are fixed, since the fast
    // handler may run on either side of "lento 2".
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events.front(), "lento 1");
    EXPECT_EQ(events.back(), "lento 3: respuesta rápida recibida");
    oneLoop.runToCompletion(server->stop());
}

TEST_F(BusServerTest, AClientIdSharedByTwoConnectionsReachesTheOlderOne)
{
    auto server = makeServer();
    run(server->start());
    auto first = makeClient("dup");
    first->registerHandler("who", [](std::optional<JSONValue>) { return answer("primera"); });
    auto second = makeClient("dup");
    second->registerHandler("who", [](std::optional<JSONValue>) { return answer("segunda"); });
    run([&]() -> Awaitable<void> {
        co_await first->connect();
        co_await second->connect();
        // Repeated so that a server alternating between the two connections would be caught.
        for (int round = 0; round < 3; ++round) {
            const JSONValue who = co_await server->request("dup", "who", std::nullopt, 5s);
            EXPECT_EQ(who, JSONValue("primera"));
        }
    }());
}

TEST_F(BusServerTest, ConnectionsThatEndCallTheDisconnectObserversWithTheirClientId)
{
    auto server = makeServer();
    run(server->start());
    {
        auto gated = connectRaw();
        // Waits until the server has counted the connection; otherwise the peer could be gone
        // before it was accepted. Leaving the block destroys the peer, which closes its channel.
        ASSERT_TRUE(eventually([&] { return server->connectionCount() == 1; }));
    }
    // The first disconnect must be recorded before the next peer connects, so that the order of
    // the records and the numbers n=1 and n=2 are fixed.
    ASSERT_TRUE(eventually([&] { return observed.disconnectCount() == 1; }));
    {
        auto peer = connectRaw();
        run([&]() -> Awaitable<void> { co_await peer->hello("svc.a"); }());
    }
    ASSERT_TRUE(eventually([&] { return observed.disconnectCount() == 2; }));
    EXPECT_EQ(observed.disconnects[0], std::nullopt);
    EXPECT_EQ(observed.disconnects[1], "svc.a");
    EXPECT_EQ(log.matching({"debug", "conexión cerrada", "client=- n=1"}).size(), 1u);
    EXPECT_EQ(log.matching({"debug", "conexión cerrada", "client=svc.a n=2"}).size(), 1u);
    EXPECT_EQ(server->connectionCount(), 0u);
}

TEST_F(BusServerTest, AFrameAboveTheMaximumEndsTheConnection)
{
    // The limit is lowered to 1024 bytes so that the test can sit on both sides of it, with 1024
    // accepted and 1025 refused.
    auto server = makeServer([](BusServer::Configuration& config) { config.maxFrameLength = 1024; });
    server->registerMethod("version", [](const CallerContext&, std::optional<JSONValue>) { return answer("uno"); });
    run(server->start());
    auto peer = connectRaw();
    run([&]() -> Awaitable<void> {
        co_await peer->hello("svc.a");
        co_await peer->channel->write(std::string(1024, ' ')); // the maximum: read, then answered -32700
        // An ordinary call after the frame of exactly 1024 bytes shows that unparsable content
        // alone does not end the connection.
        const JSONValue stillOpen = co_await peer->call("version");
        EXPECT_EQ(stillOpen, JSONValue("uno"));
        co_await peer->channel->write(std::string(1025, ' '));
        co_await peer->ended.wait();
    }());
    // A connection that ends with an error is announced like one that closes normally, with the
    // client id it had.
    ASSERT_TRUE(eventually([&] { return observed.disconnectCount() == 1; }));
    EXPECT_EQ(observed.disconnects[0], "svc.a");
    EXPECT_EQ(log.matching({"debug", "conexión 1 terminó con error: frame de 1025 bytes excede el máximo de 1024"}).size(),
        1u);
}

TEST_F(BusServerTest, StopEndsEveryConnectionRemovesTheSocketAndCallsNoObserver)
{
    auto server = makeServer();
    // Shared ownership keeps the counters alive for a handler coroutine that is still unwinding
    // after the server has stopped.
    auto handlers = std::make_shared<testing::CancelledHandlers>();
    server->registerMethod("wait", [handlers](const CallerContext&, std::optional<JSONValue>) {
        return testing::waitUntilCancelled(handlers);
    });
    run(server->stop()); // not running: nothing happens
    run(server->start());
    run(server->start()); // already running: nothing happens
    EXPECT_EQ(log.matching({"bus escuchando", "socket=" + socketPath}).size(), 1u);

    // One connection never says hello and the other is accepted, so stop has to end both kinds.
    auto gated = connectRaw();
    auto client = makeClient("svc.a");
    std::atomic<int> clientDisconnects{0};
    client->onDisconnect([&] { ++clientDisconnects; });
    Task<JSONValue> waiting;
    run([&]() -> Awaitable<void> {
        co_await client->connect();
        // Spawned and kept in a task, because the handler does not return by itself; awaiting it
        // here would hold the test until the request's 20 seconds ran out.
        waiting = spawn(loop.executor(), client->request("wait", std::nullopt, 20s));
        // Stop is called only once the handler is running, so there is a task for it to cancel.
        EXPECT_TRUE(co_await eventuallyAsync([&] { return handlers->started.load() == 1; }));
        EXPECT_EQ(server->connectionCount(), 2u);
    }());

    run(server->stop());
    EXPECT_FALSE(server->isRunning());
    EXPECT_FALSE(std::filesystem::exists(socketPath));
    EXPECT_EQ(server->connectionCount(), 0u);
    run([&]() -> Awaitable<void> {
        co_await gated->ended.wait();
        try {
            co_await waiting.wait();
            ADD_FAILURE() << "the waiting request was answered";
        } catch (const RPCConnection::ConnectionError& error) {
            // The pending request fails at once with the closed error and does not wait for its
            // own timeout.
            EXPECT_EQ(error, RPCConnection::ConnectionError::closed());
        }
    }());
    ASSERT_TRUE(eventually([&] { return clientDisconnects.load() == 1; }));
    EXPECT_FALSE(client->isConnected());
    // The client heard of the end through its own callback, while the server's disconnect observer
    // is not called for connections that stop itself ends.
    EXPECT_EQ(observed.disconnectCount(), 0u);
    EXPECT_TRUE(eventually([&] { return handlers->allEnded(); })); // the handler's task was cancelled

    // Started again, it keeps counting connections.
    run(server->start());
    auto again = connectRaw();
    run([&]() -> Awaitable<void> { co_await again->hello("svc.b"); }());
    // The first run used n=1 and n=2, so the number continues at 3 after the restart.
    EXPECT_EQ(log.matching({"conexión aceptada", "n=3"}).size(), 1u);
    run(server->stop());
}

TEST_F(BusServerTest, StartFailsWithTheListenersErrorAndChangesNothing)
{
    // The file name alone has 110 characters, more than the 108 bytes of sun_path on Linux,
    // whatever the folder is. It is set before makeServer because the configuration copies the
    // path.
    socketPath = folder.path().string() + "/" + std::string(110, 's');
    auto server = makeServer();
    try {
        run(server->start());
        ADD_FAILURE() << "started on an over-long path";
    } catch (const UDSListener::ListenerError& error) {
        EXPECT_EQ(error, SocketError::pathTooLong(socketPath));
    }
    EXPECT_FALSE(server->isRunning());
    // A failed start must not leave the "bus escuchando" line, or any other, in the log.
    EXPECT_TRUE(log.lines().empty());
}

// Answers from a table, in order, and remembers what it was asked.
class ScriptedVerifier : public PeerVerifier {
public:
    explicit ScriptedVerifier(std::vector<PeerVerdict> verdicts) : verdicts_(std::move(verdicts)) {}
    PeerVerdict verdict(const PeerCredentials& credentials) override
    {
        // The credentials are recorded first, so the size minus one is the index of this call: the
        // first call takes verdict 0. A call beyond the end of the table makes at() throw.
        asked.push_back(credentials);
        return verdicts_.at(asked.size() - 1);
    }
    std::vector<PeerCredentials> asked;

private:
    std::vector<PeerVerdict> verdicts_;
};

TEST_F(BusServerTest, ThePeerVerifierJudgesEveryAcceptedPeerAndRejectedOnesAreClosed)
{
    // Verdicts are handed out in the order of acceptance, so each peer below finishes its hello,
    // or its closing, before the next one connects.
    auto verifier = std::make_shared<ScriptedVerifier>(std::vector<PeerVerdict>{
        PeerVerdict::trusted("TEAM1"),
        PeerVerdict::rejected("firma inválida"),
        PeerVerdict::unverified("sin firma"),
    });
    auto server = makeServer([&](BusServer::Configuration& config) { config.peerVerifier = verifier; });
    run(server->start());

    auto trusted = connectRaw();
    run([&]() -> Awaitable<void> { co_await trusted->hello("svc.a"); }());
    auto rejected = connectRaw();
    // This peer sends nothing; the server closes it on the verdict alone.
    run([&]() -> Awaitable<void> { co_await rejected->ended.wait(); }());
    auto unverified = connectRaw();
    run([&]() -> Awaitable<void> { co_await unverified->hello("svc.c"); }());

    EXPECT_EQ(verifier->asked, (std::vector<PeerCredentials>(3, ownCredentials)));
    const std::string peer = "peer=" + ownCredentials.description();
    EXPECT_EQ(log.matching({"debug", "conexión aceptada", "n=1", peer}).size(), 1u);
    EXPECT_EQ(log.matching({"debug", "peer verificado", "n=1", "team=TEAM1"}).size(), 1u);
    EXPECT_EQ(log.matching({"warning", "peer rechazado — conexión cerrada", "n=2", peer, "razon=firma inválida"}).size(), 1u);
    EXPECT_EQ(log.matching({"info", "peer sin verificar (pasa)", "n=3", "razon=sin firma"}).size(), 1u);
    // An unverified peer may still say hello and be listed; only the rejected one is missing.
    EXPECT_EQ(server->connectedClients(), (std::vector<std::string>{"svc.a", "svc.c"}));
    EXPECT_EQ(observed.disconnectCount(), 0u); // nobody hears of a refused peer
}

// The identity check: decides by client id, after a wait of its own, and counts its calls.
struct IdentityScript {
    std::atomic<int> calls{0};
    std::mutex mutex;
    std::vector<CallerContext> seen;
    OneShot<> hold; // the check of "lento" waits for it
};

// Both parameters are taken by value so that they live in the coroutine's frame; a reference to
// the server's context might not survive the waits below.
Awaitable<BusServer::IdentityDecision> checkIdentity(std::shared_ptr<IdentityScript> script, CallerContext caller)
{
    // Counted before the first wait, so a test that sees the count change knows a check is under
    // way and not yet finished.
    script->calls.fetch_add(1);
    {
        std::lock_guard lock(script->mutex);
        script->seen.push_back(caller);
    }
    co_await sleepFor(2ms); // a real check reads the peer's program
    if (caller.clientId == "lento") {
        // Ignores cancellation so that the check can outlast the connection it was started for and
        // return only when the test releases it.
        co_await script->hold.waitIgnoringCancellation();
    }
    // Matches the prefix at position 0 only: "svc.ok" is accepted and "impostor" is refused.
    if (caller.clientId.rfind("svc.", 0) == 0) {
        co_return BusServer::IdentityDecision::accept();
    }
    co_return BusServer::IdentityDecision::refuse("no es el proceso lanzado para " + caller.clientId);
}

TEST_F(BusServerTest, TheIdentityCheckBindsAClaimedIdentityToThePeerBeforeAnythingIsGranted)
{
    auto script = std::make_shared<IdentityScript>();
    auto server = makeServer([&](BusServer::Configuration& config) {
        config.identityCheck = [script](const CallerContext& caller) { return checkIdentity(script, caller); };
    });
    server->registerMethod("whoami", describeCaller);
    run(server->start());
    auto peer = connectRaw();
    run([&]() -> Awaitable<void> {
        const HelloResponse refused = co_await peer->hello("impostor");
        EXPECT_FALSE(refused.accepted);
        EXPECT_EQ(refused.reason, "no es el proceso lanzado para impostor");
        // A refused hello still tells the client what the server offers.
        EXPECT_EQ(refused.capabilities, std::vector<std::string>{"traces"});
        auto gate = co_await peer->callError("whoami");
        EXPECT_EQ(gate->code(), -32600); // still gated

        const HelloResponse accepted = co_await peer->hello("svc.ok");
        EXPECT_TRUE(accepted.accepted);
        // A later hello is checked too; its refusal leaves the earlier identity bound.
        const HelloResponse again = co_await peer->hello("impostor");
        EXPECT_FALSE(again.accepted);
        const JSONValue caller = co_await peer->call("whoami");
        // The context used for calls must still name "svc.ok", not the identity claimed in the
        // refused hello.
        EXPECT_EQ(*caller.find("clientId"), JSONValue("svc.ok"));
    }());
    // Three hellos, three checks: an earlier acceptance or refusal is not reused.
    EXPECT_EQ(script->calls.load(), 3);
    // The peer's credentials are already in the context given to the check, so it can compare the
    // claimed id with the actual process.
    EXPECT_EQ(script->seen[0].credentials, ownCredentials);
    ASSERT_EQ(observed.helloCount(), 1u);
    EXPECT_EQ(observed.hellos[0].first, "svc.ok");
    EXPECT_EQ(server->connectedClients(), std::vector<std::string>{"svc.ok"});
    // Both refusals are logged, the one before the accepted hello and the one after it.
    EXPECT_EQ(log.matching({"warning", "hello rechazado", "client=impostor", "peer=" + ownCredentials.description(),
                               "razon=no es el proceso lanzado para impostor"})
                  .size(),
        2u);
}

TEST_F(BusServerTest, AConnectionThatEndsDuringTheIdentityCheckIsNeitherBoundNorAnnounced)
{
    auto script = std::make_shared<IdentityScript>();
    auto server = makeServer([&](BusServer::Configuration& config) {
        config.identityCheck = [script](const CallerContext& caller) { return checkIdentity(script, caller); };
    });
    run(server->start());
    {
        auto peer = connectRaw();
        HelloRequest hello{"lento", "1.1.0", {}, std::nullopt};
        // Spawned because no answer comes while the check is held, and the test has to drop the
        // peer in the meantime.
        spawn(loop.executor(), peer->call("service.hello", MirvaloJSON::fromTree(hello.toJSON())));
        // The check must have started before the block ends and the peer closes; otherwise the
        // connection could end before its hello was read.
        ASSERT_TRUE(eventually([&] { return script->calls.load() == 1; }));
    }
    ASSERT_TRUE(eventually([&] { return observed.disconnectCount() == 1; }));
    // Released only after the disconnect has been recorded, so the check returns to a connection
    // that has already ended.
    script->hold.setValue();
    // The wait gives the server time to act on the returned decision before the test asserts that
    // nothing was announced or listed.
    run([&]() -> Awaitable<void> { co_await sleepFor(50ms); }());
    EXPECT_EQ(observed.helloCount(), 0u);
    EXPECT_TRUE(server->connectedClients().empty());
}

} // namespace
} // namespace mirvalo
