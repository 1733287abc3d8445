/*
 * Exercises the bus client over Unix-domain sockets, mostly against a BusServer in the same
 * process and once against a hand-written server thread that can break the frame limit. Tests pass
 * coroutines to run() and check results, error values and captured log lines. Disconnect observers
 * on both sides count into atomics, and since an end may be reported after the call that caused
 * it, tests wait for those counts with eventually or eventuallyAsync before relying on them.
 */
#include "MirvaloBus/BusClient.h"

#include <unistd.h>

#include "MirvaloBus/BusServer.h"
#include "MirvaloBus/FrameByteEncoder.h"
#include "MirvaloBus/SocketError.h"
#include "MirvaloBus/UDSListener.h"

#include <sys/socket.h>
#include "MirvaloRuntime/Sleep.h"
#include "BusFixture.h"
#include "RawFrames.h"

namespace mirvalo {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::eventuallyAsync;
using testing::object;
using ClientError = BusClient::ClientError;
using ConnectionError = RPCConnection::ConnectionError;

using testing::answer;

// Adds log capture and disconnect counting on both sides to the shared bus fixture. The observers
// capture this, so the counters must outlive whatever can still call them.
class BusClientTest : public testing::BusFixture {
protected:
    // Runs before the members below are destroyed, so the loop is settled while the counters and
    // logs its callbacks use still exist.
    ~BusClientTest() override { testing::settleAndStop(loop); }

    std::shared_ptr<BusServer> startServer()
    {
        // The observer is attached before start(), so even the first connection to end is counted.
        auto server = makeServer(serverLog.logger());
        server->onDisconnect([this](const std::optional<std::string>&) { ++serverDisconnects; });
        run(server->start());
        return server;
    }

    // A client whose disconnect observer counts into `disconnects`.
    std::shared_ptr<BusClient> makeClient(std::string clientId = "mirvaloctl-1", std::string version = "1.1.0")
    {
        // Qualified because this makeClient hides the base one of the same name, which also takes
        // a logger.
        auto client =
            BusFixture::makeClient(log.logger("net.kelvandor.mirvalo.bus-client"), std::move(clientId), std::move(version));
        client->onDisconnect([this] { ++disconnects; });
        return client;
    }

    testing::LogCapture log;
    testing::LogCapture serverLog;
    // Atomic because the observers may run on a different thread from the test body that reads the
    // counts.
    std::atomic<int> disconnects{0};
    std::atomic<int> serverDisconnects{0};
};

TEST_F(BusClientTest, ErrorTexts)
{
    EXPECT_EQ(ClientError::helloRejected("motivo").description(), "hello rechazado: motivo");
    // An absent reason gets the fixed text "sin razón" in place of an empty tail.
    EXPECT_EQ(ClientError::helloRejected(std::nullopt).description(), "hello rechazado: sin razón");
    EXPECT_EQ(ClientError::connectFailed(3).description(), "conexión fallida tras 3 intentos");
    EXPECT_EQ(ClientError::notConnected().description(), "no conectado");
    EXPECT_EQ(ClientError::helloRejected(std::nullopt), ClientError::helloRejected(std::nullopt));
    // Equality takes in the reason, which lets later tests compare a whole refusal, text included,
    // with a single EXPECT_EQ.
    EXPECT_FALSE(ClientError::helloRejected("a") == ClientError::helloRejected("b"));
}

// Before any connect(), calls must fail at once with notConnected instead of waiting for a
// connection, and close() must be harmless, even twice.
TEST_F(BusClientTest, WithoutAConnectionRequestsFailAndStreamsHaveEnded)
{
    auto client = makeClient();
    run([&]() -> Awaitable<void> {
        try {
            co_await client->request("ctl.status", std::nullopt, 1s);
            ADD_FAILURE() << "a request went out without a connection";
        } catch (const ClientError& error) {
            EXPECT_EQ(error, ClientError::notConnected());
        }
        try {
            co_await client->notify("tray.update", std::nullopt);
            ADD_FAILURE() << "a notification went out without a connection";
        } catch (const ClientError& error) {
            EXPECT_EQ(error, ClientError::notConnected());
        }
        // The stream is handed out already finished, so next() yields nothing; a stream left open
        // would keep this coroutine waiting.
        auto stream = client->notifications();
        const auto first = co_await stream.next();
        EXPECT_FALSE(first.has_value());
        co_await client->close();
        co_await client->close();
    }());
    EXPECT_FALSE(client->isConnected());
    // Closing a client that never connected is not a disconnect, so the observer stays silent.
    EXPECT_EQ(disconnects.load(), 0);
}

// Two delays mean three attempts: one at once, one after 100 ms and one after a further 300 ms.
// Nothing listens, so the last attempt's error comes out.
TEST_F(BusClientTest, RetryWaitsEachDelayAfterAnImmediateAttemptAndThrowsTheLastError)
{
    auto client = makeClient();
    const auto started = std::chrono::steady_clock::now();
    try {
        run(client->connectWithRetry({100ms, 300ms}));
        ADD_FAILURE() << "connected without a listener";
    } catch (const SocketError& error) {
        // No file exists at the socket path, so connect reports ENOENT, not the ECONNREFUSED a
        // leftover socket file would give.
        EXPECT_EQ(error, SocketError::syscallFailed("connect", ENOENT));
    }
    // 100 ms + 300 ms = 400 ms. Only a lower bound is checked, so a slow machine cannot fail the
    // test.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 400ms);
    const auto lines = log.matching({"debug", "falló: connect falló: errno 2 (No such file or directory)"});
    ASSERT_EQ(lines.size(), 3u);
    for (int attempt = 1; attempt <= 3; ++attempt) {
        EXPECT_NE(lines[attempt - 1].find("intento " + std::to_string(attempt) + " falló"), std::string::npos);
    }

    // Without delays: one attempt, and its own error.
    EXPECT_THROW(run(client->connectWithRetry({})), SocketError);
    // Three lines from the first run plus one from the single attempt just made.
    EXPECT_EQ(log.matching({"intento"}).size(), 4u);
    EXPECT_EQ(disconnects.load(), 0); // no socket was ever connected
}

// The server appears after about 150 ms, while the attempts fall at roughly 0, 50, 150, 350 and
// 750 ms and later, so the early ones fail and a later one connects. The delays add up to 6.35 s,
// which leaves room for a slow start.
TEST_F(BusClientTest, ARetryFindsTheServerOnceItListens)
{
    auto client = makeClient();
    // Declared outside the thread so that the server outlives the starter and stays up until the
    // test ends.
    std::shared_ptr<BusServer> server;
    std::thread starter([&] {
        std::this_thread::sleep_for(150ms);
        server = startServer();
    });
    const HelloResponse hello = run(client->connectWithRetry({50ms, 100ms, 200ms, 400ms, 800ms, 1600ms, 3200ms}));
    starter.join();
    EXPECT_TRUE(hello.accepted);
    EXPECT_TRUE(client->isConnected());
    run(client->close());
}

// A refusal is an answer, not a failure to connect, so repeating the same hello is pointless and
// the remaining delays must be skipped.
TEST_F(BusClientTest, ARefusedHelloEndsTheRetryAtOnce)
{
    auto server = startServer();
    auto client = makeClient("mirvaloctl-1", "2.0.0");
    const auto started = std::chrono::steady_clock::now();
    try {
        // Each delay is longer than the whole test should take, so finishing in under 10 s shows
        // that not even the first was waited for.
        run(client->connectWithRetry({10s, 10s}));
        ADD_FAILURE() << "an incompatible hello was accepted";
    } catch (const ClientError& error) {
        EXPECT_EQ(error, ClientError::helloRejected("protocolVersion 2.0.0 incompatible: la plataforma habla 1.x"));
        EXPECT_EQ(error.description(), "hello rechazado: protocolVersion 2.0.0 incompatible: la plataforma habla 1.x");
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    // Failed attempts are logged with "intento"; a refusal must not be counted as one.
    EXPECT_TRUE(log.matching({"intento"}).empty());
    EXPECT_FALSE(client->isConnected());
    // The socket had been connected: its end is reported once.
    ASSERT_TRUE(eventually([&] { return disconnects.load() == 1; }));
    // The server must drop its side as well, so a refused client leaves no connection behind.
    ASSERT_TRUE(eventually([&] { return server->connectionCount() == 0; }));
}

// Walks one connection through its full life: hello, requests in both directions, notifications,
// pushes to several readers, and close.
TEST_F(BusClientTest, ConnectedClientsRequestNotifyReceivePushesAndAnswerTheServer)
{
    // Guards the list between the server's notification handler, which appends, and the polling
    // check further down, which reads.
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> notifications; // client, method
    auto server = startServer();
    server->onNotification([&](const BusServer::CallerContext& caller, const std::string& method,
                               const std::optional<JSONValue>&) {
        std::lock_guard lock(mutex);
        notifications.emplace_back(caller.clientId, method);
    });
    server->registerMethod("ctl.status", [](const BusServer::CallerContext& caller, std::optional<JSONValue>) {
        return answer(object({{"client", caller.clientId}}));
    });

    auto client = makeClient("svc.a");
    client->registerHandler("health.ping", [](std::optional<JSONValue>) { return answer("primero"); });
    // Registering the same method again replaces the earlier handler; the server's health.ping
    // below must get "pong", not "primero".
    client->registerHandler("health.ping", [](std::optional<JSONValue>) { return answer("pong"); });
    run([&]() -> Awaitable<void> {
        const HelloResponse hello = co_await client->connect();
        EXPECT_TRUE(hello.accepted);
        EXPECT_EQ(hello.capabilities, std::vector<std::string>{"traces"});
        EXPECT_EQ(client->serverHello(), hello);
        EXPECT_TRUE(client->isConnected());

        const JSONValue status = co_await client->request("ctl.status", std::nullopt, 5s);
        const JSONValue expectedStatus = object({{"client", "svc.a"}});
        EXPECT_EQ(status, expectedStatus);
        try {
            co_await client->request("no.existe", std::nullopt, 5s);
            ADD_FAILURE() << "an unknown method was answered";
        } catch (const JSONRPCError& error) {
            // -32601 is the JSON-RPC code for an unknown method. It fails this one request only:
            // the connection carries on with the calls that follow.
            EXPECT_EQ(error, JSONRPCError(-32601, "método desconocido"));
        }

        co_await client->notify("tray.update", JSONValue(1));
        // A notification has no reply, so its arrival can only be seen through what the server's
        // handler recorded.
        EXPECT_TRUE(co_await eventuallyAsync([&] {
            std::lock_guard lock(mutex);
            return notifications.size() == 1;
        }));

        // Handlers kept before the connection, and one added while connected.
        const JSONValue pong = co_await server->request("svc.a", "health.ping", std::nullopt, 5s);
        EXPECT_EQ(pong, JSONValue("pong"));
        client->registerHandler("config.changed", [](std::optional<JSONValue>) { return answer("aplicado"); });
        const JSONValue applied = co_await server->request("svc.a", "config.changed", std::nullopt, 5s);
        EXPECT_EQ(applied, JSONValue("aplicado"));

        // Both streams are taken before the push, and each must receive its own copy; readers do
        // not compete for one item.
        auto first = client->notifications();
        auto second = client->notifications();
        co_await server->push("svc.a", "ui.stateChanged", JSONValue(1));
        const auto toFirst = co_await first.next();
        const auto toSecond = co_await second.next();
        EXPECT_TRUE(toFirst && toFirst->method == "ui.stateChanged");
        EXPECT_TRUE(toSecond && toSecond->method == "ui.stateChanged");
        co_await client->close();
        // Closing ends streams already handed out, so a reader waiting in a loop gets an empty
        // value and can leave.
        const auto ended = co_await first.next();
        EXPECT_FALSE(ended.has_value());
    }());
    ASSERT_TRUE(eventually([&] { return disconnects.load() == 1; }));
    EXPECT_FALSE(client->isConnected());
    // The stored hello belongs to the connection and is cleared with it, so it cannot be mistaken
    // for that of a live server.
    EXPECT_EQ(client->serverHello(), std::nullopt);
    run(client->close()); // a second close changes nothing
    EXPECT_EQ(disconnects.load(), 1);
}

// Stops the server while a request is pending and follows the effect on the request, the
// notification stream, the client's state and the server's own handler.
TEST_F(BusClientTest, TheServerEndingTheConnectionFailsWaitingRequestsAndEndsStreams)
{
    auto server = startServer();
    auto handlers = std::make_shared<testing::CancelledHandlers>();
    server->registerMethod("wait", [handlers](const BusServer::CallerContext&, std::optional<JSONValue>) {
        return testing::waitUntilCancelled(handlers);
    });
    auto client = makeClient();
    run([&]() -> Awaitable<void> {
        co_await client->connect();
        auto stream = client->notifications();
        // Spawned instead of awaited, so that this coroutine can go on to stop the server. The 20
        // s timeout is long enough that the failure should come from the closed connection, not
        // from expiry.
        auto waiting = spawn(loop.executor(), client->request("wait", std::nullopt, 20s));
        // Stopping earlier could end the connection before the request reached its handler, and
        // the test would then cover a different case.
        EXPECT_TRUE(co_await eventuallyAsync([&] { return handlers->started.load() == 1; }));
        co_await server->stop();
        try {
            co_await waiting.wait();
            ADD_FAILURE() << "the waiting request was answered";
        } catch (const ConnectionError& error) {
            // A request already under way fails with the connection's own error, whereas one made
            // after the end, below, gets the client's notConnected.
            EXPECT_EQ(error, ConnectionError::closed());
        }
        const auto ended = co_await stream.next();
        EXPECT_FALSE(ended.has_value());
        EXPECT_TRUE(co_await eventuallyAsync([&] { return disconnects.load() == 1; }));
        EXPECT_FALSE(client->isConnected());
        try {
            co_await client->request("ctl.status", std::nullopt, 1s);
            ADD_FAILURE() << "a request went out after the end";
        } catch (const ClientError& error) {
            EXPECT_EQ(error, ClientError::notConnected());
        }
        // The server's handler must be ended too, not left waiting for a caller that is gone.
        EXPECT_TRUE(co_await eventuallyAsync([&] { return handlers->allEnded(); }));
    }());
}

TEST_F(BusClientTest, ConnectingAgainClosesTheEarlierConnectionWhoseEndNeverTouchesTheNewOne)
{
    auto server = startServer();
    server->registerMethod("ping", [](const BusServer::CallerContext&, std::optional<JSONValue>) { return answer("ok"); });
    auto client = makeClient("svc.a");
    run([&]() -> Awaitable<void> {
        co_await client->connect();
        // Connecting again replaces the open connection, so the first one ends here and accounts
        // for the single disconnect on each side.
        co_await client->connect(); // the first connection ends first
        // The first connection's end has been reported, and the second one is untouched.
        EXPECT_TRUE(co_await eventuallyAsync([&] { return disconnects.load() == 1 && serverDisconnects.load() == 1; }));
        // Gives any late handling of the first connection's end time to do damage before the
        // second connection is checked.
        co_await sleepFor(20ms);
        EXPECT_TRUE(client->isConnected());
        const JSONValue pong = co_await client->request("ping", std::nullopt, 5s);
        EXPECT_EQ(pong, JSONValue("ok"));
        EXPECT_EQ(server->connectionCount(), 1u);
        co_await client->close();
    }());
    // One report for each connection: the replaced one and the one just closed.
    ASSERT_TRUE(eventually([&] { return disconnects.load() == 2; }));
}

using rawframes::framed;
using rawframes::readFrame;
using rawframes::writeAll;

// Checks both sides of the frame limit, 16 × 1024 × 1024 = 16777216 bytes: a body of exactly that
// size is read, and one byte more ends the connection.
TEST_F(BusClientTest, AFrameAboveSixteenMebibytesFromTheServerEndsTheConnection)
{
    // A bare server end on plain blocking sockets, so it can send what no server would.
    UDSListener listener(socketPath, testing::LogCapture().logger());
    std::atomic<bool> maximumAnswered{false};
    std::thread server([&] {
        // Accepts directly on the listening descriptor. connections() is never called here, so no
        // accept thread competes for the client.
        SocketDescriptor fd(::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC));
        // The client speaks first; its hello is decoded for the request id, which the response has
        // to repeat for the client to match it.
        auto hello = JSONRPCMessage::decode(readFrame(fd.get()).value_or("{}"));
        HelloResponse response{true, "1.1.0", {}, std::nullopt, std::nullopt};
        writeAll(fd.get(),
            framed(JSONRPCMessage::response(hello.asRequest()->id, MirvaloJSON::fromTree(response.toJSON())).encode()));
        // Exactly the maximum is read, and answered as malformed.
        writeAll(fd.get(), framed(std::string(16777216, ' ')));
        auto answer = readFrame(fd.get());
        // -32700 is the JSON-RPC parse error: a body of spaces holds no JSON value, so the reply
        // shows that the frame was read in full and then rejected as content.
        maximumAnswered = answer && answer->find("-32700") != std::string::npos;
        // One byte more: the header alone ends the connection.
        const auto header = FrameByteEncoder::header(16777217);
        // No body follows, so the client has to decide from the announced length alone, before
        // reading or storing anything of that size.
        writeAll(fd.get(), std::string_view(header.data(), header.size()));
        char byte;
        // Reads until the client closes. Leaving sooner would close this end first, and the
        // disconnect would no longer show that the client ended it.
        while (::read(fd.get(), &byte, 1) > 0) {
        }
    });
    auto client = makeClient();
    run(client->connect());
    ASSERT_TRUE(eventually([&] { return disconnects.load() == 1; }));
    server.join();
    EXPECT_TRUE(maximumAnswered.load());
    EXPECT_FALSE(client->isConnected());
    // The logged reason names the announced size, which rules out that the connection ended for
    // some other cause.
    EXPECT_EQ(log.matching({"debug", "conexión cerrada: frame de 16777217 bytes excede el máximo de 16777216"}).size(), 1u);
}

} // namespace
} // namespace mirvalo
