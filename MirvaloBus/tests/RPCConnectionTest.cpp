/*
 * Drives one RPCConnection from both sides without a socket. Whatever the endpoint sends passes
 * through record() into the Outbox stream, where nextSent() reads it back as JSON; feed() encodes
 * a message and hands it to handleFrame() as if it had arrived. For outgoing calls the test plays
 * the peer: it starts a request as a task, takes the frame that went out, feeds an answer and
 * waits for the task. For incoming calls it feeds a request and reads the handler's answer from
 * the Outbox. Each test has a fresh connection whose ids count from 1, so the literal ids depend
 * on the order in which requests start.
 */
#include "MirvaloBus/RPCConnection.h"

#include "BusTestSupport.h"
#include "MirvaloProtocol/MirvaloJSON.h"
#include "MirvaloRuntime/OneShot.h"
#include "MirvaloRuntime/Sleep.h"
#include "MirvaloRuntime/Task.h"

namespace mirvalo {
namespace {

using namespace std::chrono_literals;
using Error = RPCConnection::ConnectionError;

// What the endpoint handed to its sender, readable as a stream; the sender can be told to
// refuse.
struct Outbox {
    Outbox()
    {
        auto [s, p] = AsyncStream<std::string>::make();
        stream.emplace(std::move(s));
        producer.emplace(std::move(p));
    }
    std::optional<AsyncStream<std::string>> stream;
    std::optional<AsyncStream<std::string>::Producer> producer;
    // Atomic because the test's thread sets it while the sender reads it on the loop.
    std::atomic<bool> refuse{false};
};

// A free function whose parameters are taken by value, so the coroutine keeps the outbox and the
// payload in its own frame. The lambda given to the connection only calls it and need not outlive
// the send. A refusal surfaces as an exception when the send is awaited.
Awaitable<void> record(std::shared_ptr<Outbox> outbox, std::string payload)
{
    if (outbox->refuse) {
        throw std::runtime_error("el emisor no acepta");
    }
    outbox->producer->push(std::move(payload));
    co_return;
}

class RPCConnectionTest : public testing::LoopTest {
protected:
    // The outbox is declared before the connection and so is built first; the sender lambda copies
    // that pointer, and swapping the two members would make it copy one not yet initialised.
    RPCConnectionTest()
        : outbox(std::make_shared<Outbox>()),
          rpc(RPCConnection::make([outbox = outbox](std::string payload) { return record(outbox, std::move(payload)); },
              makeStrand(loop.executor())))
    {
    }
    // Closes while the members and the base fixture still exist, so that waiting requests and
    // running handlers are told to end before anything they use goes away.
    ~RPCConnectionTest() override { rpc->closeConnection(); }

    // The next payload handed to the sender, as a JSON value.
    Awaitable<JSONValue> nextSent()
    {
        auto payload = co_await outbox->stream->next();
        EXPECT_TRUE(payload.has_value());
        // If the stream has ended, the failure is already recorded and a default value is
        // returned, so that the empty optional is not dereferenced.
        co_return payload ? MirvaloJSON::decode(*payload) : JSONValue();
    }

    // The message is held by reference, so the call has to be awaited in the statement that
    // creates the message, as the tests here do.
    Awaitable<void> feed(const JSONRPCMessage& message) { co_await rpc->handleFrame(message.encode()); }

    // Starts a request as a task of its own.
    Task<JSONValue> startRequest(std::string method, std::chrono::steady_clock::duration timeout = 30s)
    {
        // Spawned and not awaited directly, because the test must go on to feed the answer that
        // the request is waiting for. The default of 30 s is long enough that only tests with a
        // time-out of their own run into it.
        return spawn(loop.executor(), rpc->request(std::move(method), std::nullopt, timeout));
    }

    // Waits for a task that should fail with an E and returns a copy of that error. Another
    // exception, or a success, records a failure and gives an empty optional, which then also
    // fails the caller's comparison. The handler for E has to stand first, since the one for
    // std::exception would catch it whenever E derives from that.
    template <class E>
    static Awaitable<std::optional<E>> failureOf(Task<JSONValue> task)
    {
        try {
            co_await task.wait();
        } catch (const E& error) {
            co_return error;
        } catch (const std::exception& error) {
            ADD_FAILURE() << "unexpected failure: " << error.what();
            co_return std::nullopt;
        }
        ADD_FAILURE() << "the request did not fail";
        co_return std::nullopt;
    }

    std::shared_ptr<Outbox> outbox;
    std::shared_ptr<RPCConnection> rpc;
};

JSONValue object(JSONValue::Object members)
{
    return JSONValue(std::move(members));
}

TEST_F(RPCConnectionTest, RequestsCarryIdsFromOneAndReturnTheAnswersResultOrError)
{
    run([&]() -> Awaitable<void> {
        auto first = startRequest("ctl.status");
        auto second = startRequest("ctl.list");
        const JSONValue sentFirst = co_await nextSent();
        const JSONValue sentSecond = co_await nextSent();
        // Each frame goes out in a task of its own: their order is not fixed.
        std::set<double> ids = {*sentFirst.find("id")->numberValue(), *sentSecond.find("id")->numberValue()};
        EXPECT_EQ(ids, (std::set<double>{1, 2}));
        // Works out which id belongs to which method. If the first frame seen is ctl.status, its
        // own id decides; otherwise the second frame is ctl.status and its id decides. The answers
        // below can then be sent to the right request whichever frame came first.
        const bool firstIsOne = *sentFirst.find("method")->stringValue() == "ctl.status"
            ? *sentFirst.find("id")->numberValue() == 1
            : *sentSecond.find("id")->numberValue() == 1;
        const JSONRPCID statusId = firstIsOne ? 1 : 2;
        const JSONRPCID listId = firstIsOne ? 2 : 1;

        // A string id "1" is not the number 1; it is dropped without trace.
        co_await feed(JSONRPCMessage::response(JSONRPCID(std::string(statusId.description())), "no"));
        const JSONValue ok = object({{"ok", true}});
        co_await feed(JSONRPCMessage::response(statusId, ok));
        {
            const auto actual = co_await first.wait();
            EXPECT_EQ(actual, ok);
        }

        const JSONValue why = object({{"why", "x"}});
        const JSONRPCError refusal(-32001, "denegado", why);
        // The request must fail with the same code, message and data that the peer sent.
        co_await feed(JSONRPCMessage::errorResponse(listId, refusal));
        auto error = co_await failureOf<JSONRPCError>(second);
        EXPECT_EQ(error, refusal);

        auto third = startRequest("ctl.status");
        const JSONValue sentThird = co_await nextSent();
        // The id goes on to 3 although both earlier requests are finished: ids are not reused. A
        // request without parameters leaves the member out instead of sending null.
        EXPECT_EQ(*sentThird.find("id"), JSONValue(3));
        EXPECT_EQ(sentThird.find("params"), nullptr);
        // A null result is a valid answer and completes the request; it is not taken for a missing
        // one.
        co_await feed(JSONRPCMessage::response(3, nullptr));
        {
            const auto actual = co_await third.wait();
            EXPECT_EQ(actual, JSONValue(nullptr));
        }
    }());
}

TEST_F(RPCConnectionTest, UnansweredRequestTimesOutWithItsMethodAndALateAnswerChangesNothing)
{
    run([&]() -> Awaitable<void> {
        auto slow = startRequest("ctl.status", 50ms);
        co_await nextSent();
        auto error = co_await failureOf<Error>(slow);
        EXPECT_EQ(error, Error::timeout("ctl.status"));
        EXPECT_EQ(error ? error->description() : "", "timeout(method: \"ctl.status\")");
        // The wait for id 1 is already over, so this answer finds no request. It must be ignored,
        // and the connection must still serve the request that follows.
        co_await feed(JSONRPCMessage::response(1, "tarde"));

        // A zero time-out ends the wait at once, and the frame still goes out.
        auto instant = startRequest("health.ping", 0s);
        {
            const auto actual = co_await failureOf<Error>(instant);
            EXPECT_EQ(actual, Error::timeout("health.ping"));
        }
        {
            const JSONValue sent = co_await nextSent();
            EXPECT_EQ(*sent.find("method"), JSONValue("health.ping"));
        }
    }());
}

// Three requests overlap with 30 s, 50 ms and no time at all. The shorter waits start after the
// long one, so a single shared timer, or one set only by the first request, would miss them.
TEST_F(RPCConnectionTest, EachRequestKeepsItsOwnTimeOutWhateverTheOthersWait)
{
    run([&]() -> Awaitable<void> {
        auto patient = startRequest("ctl.status", 30s);
        // Waiting for each frame before starting the next request fixes the ids: the patient
        // request has id 1, which the answer below relies on.
        co_await nextSent();
        auto hasty = startRequest("health.ping", 50ms);
        co_await nextSent();
        auto instant = startRequest("health.ping", 0s);
        co_await nextSent();
        {
            const auto error = co_await failureOf<Error>(hasty);
            EXPECT_EQ(error, Error::timeout("health.ping"));
        }
        {
            const auto error = co_await failureOf<Error>(instant);
            EXPECT_EQ(error, Error::timeout("health.ping"));
        }
        // Two time-outs have passed, and the request with the long one must still be waiting for
        // its answer.
        EXPECT_FALSE(patient.isDone());
        co_await feed(JSONRPCMessage::response(1, "a tiempo"));
        const JSONValue result = co_await patient.wait();
        EXPECT_EQ(result, JSONValue("a tiempo"));
    }());
}

TEST_F(RPCConnectionTest, CancellingTheCallerDoesNotEndItsWait)
{
    run([&]() -> Awaitable<void> {
        auto caller = startRequest("ctl.status");
        co_await nextSent();
        caller.cancel();
        // Gives the cancellation time to take effect; without the pause the check below could pass
        // merely because nothing had run yet.
        co_await sleepFor(20ms);
        EXPECT_FALSE(caller.isDone());
        co_await feed(JSONRPCMessage::response(1, "respuesta"));
        {
            const auto actual = co_await caller.wait();
            EXPECT_EQ(actual, JSONValue("respuesta"));
        }
    }());
}

TEST_F(RPCConnectionTest, CloseFailsEveryWaitingRequestAndLaterCallsAtOnce)
{
    run([&]() -> Awaitable<void> {
        std::vector<Task<JSONValue>> waiting;
        for (int index = 0; index < 3; ++index) {
            waiting.push_back(startRequest("ctl.status"));
            // Once its frame has gone out, the request is known to have started, so the close
            // meets three that are really waiting and not tasks that have yet to begin.
            co_await nextSent();
        }
        rpc->closeConnection();
        EXPECT_TRUE(rpc->isClosed());
        for (auto& task : waiting) {
            {
                const auto actual = co_await failureOf<Error>(task);
                EXPECT_EQ(actual, Error::closed());
            }
        }
        {
            // This request starts after the close and must fail by itself, without using up its
            // time-out.
            const auto actual = co_await failureOf<Error>(startRequest("ctl.status"));
            EXPECT_EQ(actual, Error::closed());
        }
        try {
            co_await rpc->notify("tray.update", std::nullopt);
            ADD_FAILURE() << "notify after the close";
        } catch (const Error& error) {
            EXPECT_EQ(error, Error::closed());
            EXPECT_EQ(error.description(), "closed");
        }
        rpc->closeConnection(); // a second close does nothing
    }());
}

// The same refusal reaches the two kinds of call differently: a request reports the connection as
// closed, while a notification passes on the sender's own exception.
TEST_F(RPCConnectionTest, ASenderThatRefusesTheFrameFailsTheRequestWithClosed)
{
    outbox->refuse = true;
    run([&]() -> Awaitable<void> {
        {
            const auto actual = co_await failureOf<Error>(startRequest("ctl.status"));
            EXPECT_EQ(actual, Error::closed());
        }
        try {
            co_await rpc->notify("tray.update", std::nullopt);
            ADD_FAILURE() << "the sender's failure was not passed on";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "el emisor no acepta");
        }
    }());
}

TEST_F(RPCConnectionTest, NotificationsWithoutSubscribersAreHeldUpToTheNewest256)
{
    run([&]() -> Awaitable<void> {
        for (int index = 0; index < 300; ++index) {
            co_await feed(JSONRPCMessage::notification("tray.update", JSONValue(index)));
        }
        // The first subscriber receives the held notifications and empties the store; the second,
        // although it joins before anything else arrives, sees only what comes later.
        auto first = rpc->notifications();
        auto second = rpc->notifications();
        co_await feed(JSONRPCMessage::notification("ctl.log", "vivo"));
        // Of 300 notifications, numbered 0 to 299, the oldest 44 are gone, so the first one
        // delivered is 300 - 256 = 44.
        for (int index = 300 - 256; index < 300; ++index) {
            auto received = co_await first.next();
            EXPECT_EQ(received, (RPCConnection::Notification{"tray.update", JSONValue(index)}));
        }
        {
            const auto actual = co_await first.next();
            EXPECT_EQ(actual, (RPCConnection::Notification{"ctl.log", JSONValue("vivo")}));
        }
        {
            const auto actual = co_await second.next();
            EXPECT_EQ(actual, (RPCConnection::Notification{"ctl.log", JSONValue("vivo")}));
        }

        // Once no subscriber is left, holding starts again.
        first.stop();
        second.stop();
        co_await feed(JSONRPCMessage::notification("ui.trayChanged"));
        auto third = rpc->notifications();
        {
            const auto actual = co_await third.next();
            EXPECT_EQ(actual, (RPCConnection::Notification{"ui.trayChanged", std::nullopt}));
        }

        rpc->closeConnection();
        {
            const auto actual = co_await third.next();
            EXPECT_EQ(actual, std::nullopt);
        }
        // Subscribing after the close is allowed and gives a stream that has already ended, so a
        // late subscriber does not wait forever.
        auto afterClose = rpc->notifications();
        {
            const auto actual = co_await afterClose.next();
            EXPECT_EQ(actual, std::nullopt);
        }
    }());
}

TEST_F(RPCConnectionTest, MalformedFramesAreCountedAndAnsweredWithoutId)
{
    run([&]() -> Awaitable<void> {
        // The first text is not JSON at all; the second parses but has the wrong protocol version.
        // Both are treated alike: the answer has no id, the counter goes up by one and the
        // connection stays open.
        for (const char* frame : {"{no es json", "{\"jsonrpc\":\"1.0\",\"method\":\"x\"}"}) {
            co_await rpc->handleFrame(frame);
            const JSONValue answer = co_await nextSent();
            EXPECT_EQ(answer.find("id"), nullptr);
            EXPECT_EQ(*answer.find("error")->find("code"), JSONValue(-32700));
            // rfind with position 0 can only match at the very start, so this checks the prefix
            // and leaves the rest of the message free.
            EXPECT_EQ(answer.find("error")->find("message")->stringValue()->rfind("mensaje no decodificable: ", 0), 0u);
        }
        EXPECT_EQ(rpc->malformedFrames(), 2);
        EXPECT_FALSE(rpc->isClosed());
    }());
}

Awaitable<JSONValue> answerWith(JSONValue value)
{
    co_return value;
}

Awaitable<JSONValue> failWith(std::exception_ptr error)
{
    // Thrown from inside the coroutine, so the failure appears when the handler's result is
    // awaited and not when the handler is called.
    std::rethrow_exception(error);
    // Never reached, but its presence is what makes the function a coroutine; without it the
    // exception would leave the call itself.
    co_return JSONValue();
}

Awaitable<JSONValue> waitForever()
{
    co_await sleepFor(std::chrono::hours(1)); // honours cancellation
    co_return JSONValue();
}

// A large frame is decoded away from the loop: the owner awaits its handling before it hands on the next frame,
// and it is answered as any other.
TEST_F(RPCConnectionTest, ALargeFrameIsHandledAfterAWaitAndAnsweredAsAnyOther)
{
    rpc->registerHandler("eco", [](RPCConnection::Params params) -> Awaitable<JSONValue> {
        co_return params.value_or(JSONValue());
    });
    run([&]() -> Awaitable<void> {
        // The text alone already has the threshold size, so the frame around it is certainly over
        // it. receiveFrame then returns something to await, and the frame counts as handled only
        // after that.
        const std::string large(RPCConnection::largeFrameBytes, 'g');
        auto rest = rpc->receiveFrame(R"({"jsonrpc":"2.0","id":1,"method":"eco","params":[")" + large + R"("]})");
        EXPECT_TRUE(rest.has_value());
        if (rest) co_await std::move(*rest);
        const JSONValue answer = co_await nextSent();
        EXPECT_EQ(*answer.find("id"), JSONValue(1));
        EXPECT_EQ(*answer.find("result"), JSONValue(JSONValue::Array{JSONValue(large)}));

        // An array that is never closed: large enough to take the same route, but not valid JSON.
        // It must be refused and counted just as a small malformed frame is.
        auto broken = rpc->receiveFrame("[" + large);
        EXPECT_TRUE(broken.has_value());
        if (broken) co_await std::move(*broken);
        const JSONValue refusal = co_await nextSent();
        EXPECT_EQ(refusal.find("id"), nullptr);
        EXPECT_EQ(*refusal.find("error")->find("code"), JSONValue(-32700));
        EXPECT_EQ(rpc->malformedFrames(), 1);
    }());
}

TEST_F(RPCConnectionTest, HandlersAnswerAndTheirFailuresBecomeErrorResponses)
{
    rpc->registerHandler("echo", [](RPCConnection::Params params) { return answerWith(params ? *params : "nada"); });
    rpc->registerHandler("twice", [](RPCConnection::Params) { return answerWith("primero"); });
    // Registering a name again replaces the earlier handler, so the answer below is the second
    // one.
    rpc->registerHandler("twice", [](RPCConnection::Params) { return answerWith("segundo"); });
    rpc->registerHandler("rpcError", [](RPCConnection::Params) {
        return failWith(std::make_exception_ptr(JSONRPCError(-32602, "parámetros malos", object({{"campo", "x"}}))));
    });
    rpc->registerHandler("ownError", [](RPCConnection::Params) {
        // Qualified because plain Error is this file's alias for the connection's error type. An
        // exception that is not a JSONRPCError is answered with code -32603 and its own message.
        return failWith(std::make_exception_ptr(mirvalo::Error("servicio desconocido: x")));
    });
    rpc->registerHandler("nullResult", [](RPCConnection::Params) { return answerWith(nullptr); });
    // The handler succeeds, but JSON has no form for NaN, so the failure arises only when the
    // answer is written. The peer must still get an error response and not silence.
    rpc->registerHandler("nan", [](RPCConnection::Params) { return answerWith(std::nan("")); });

    struct Case {
        const char* method;
        JSONValue expected; // the whole answer, "jsonrpc" and "id" included
    };
    auto result = [](int id, JSONValue value) {
        return object({{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(value)}});
    };
    auto error = [](int id, int code, const char* message, std::optional<JSONValue> data = std::nullopt) {
        JSONValue::Object error{{"code", code}, {"message", message}};
        if (data) {
            error.emplace("data", *data);
        }
        return object({{"jsonrpc", "2.0"}, {"id", id}, {"error", JSONValue(std::move(error))}});
    };
    // The ids here are positions in the table, since the loop counts up from 1. A case inserted in
    // the middle shifts the ids of those after it.
    const Case cases[] = {
        {"echo", result(1, "nada")},
        {"twice", result(2, "segundo")},
        {"rpcError", error(3, -32602, "parámetros malos", object({{"campo", "x"}}))},
        {"ownError", error(4, -32603, "servicio desconocido: x")},
        {"nullResult", result(5, nullptr)},
        {"unknown.method", error(6, -32601, "método desconocido: unknown.method")},
        {"nan", error(7, -32603, "número no finito")},
    };
    run([&]() -> Awaitable<void> {
        int id = 0;
        for (const Case& c : cases) {
            co_await feed(JSONRPCMessage::request(++id, c.method));
            JSONValue answer = co_await nextSent();
            if (std::string_view(c.method) == "nan") {
                // The writer's own wording of the failure.
                EXPECT_EQ(*answer.find("error")->find("code"), JSONValue(-32603)) << c.method;
                continue;
            }
            EXPECT_EQ(answer, c.expected) << c.method;
        }
        // With a fallback, unknown methods reach it.
        rpc->setFallbackHandler([](RPCConnection::Params) { return answerWith("de reserva"); });
        const JSONValue expected = object({{"jsonrpc", "2.0"}, {"id", "texto"}, {"result", "de reserva"}});
        // A string id has to come back as the same string, not as a number.
        co_await feed(JSONRPCMessage::request("texto", "otra.cosa"));
        {
            const auto actual = co_await nextSent();
            EXPECT_EQ(actual, expected);
        }
    }());
}

TEST_F(RPCConnectionTest, AnswersLeaveInCompletionOrder)
{
    OneShot<> release;
    // The handler's copy and the test's own OneShot share one state, so setting the value below
    // releases the waiting handler.
    rpc->registerHandler("slow", [release](RPCConnection::Params) -> Awaitable<JSONValue> {
        co_await release.wait();
        co_return "lento";
    });
    rpc->registerHandler("fast", [](RPCConnection::Params) { return answerWith("rápido"); });
    run([&]() -> Awaitable<void> {
        co_await feed(JSONRPCMessage::request(1, "slow"));
        co_await feed(JSONRPCMessage::request(2, "fast"));
        {
            const JSONValue sent = co_await nextSent();
            // The second request is answered first, because a handler that is still waiting does
            // not hold up later ones.
            EXPECT_EQ(*sent.find("result"), JSONValue("rápido"));
        }
        // The fast request leaves the table right after its answer, on the endpoint's loop.
        EXPECT_TRUE(co_await testing::eventuallyAsync([&] { return rpc->inFlightCount() == 1; }));
        release.setValue();
        {
            const JSONValue sent = co_await nextSent();
            EXPECT_EQ(*sent.find("result"), JSONValue("lento"));
        }
        EXPECT_TRUE(co_await testing::eventuallyAsync([&] { return rpc->inFlightCount() == 0; }));
    }());
}

TEST_F(RPCConnectionTest, CloseCancelsHandlersWhichAnswerCancelledEvenWithARepeatedId)
{
    rpc->registerHandler("wait", [](RPCConnection::Params) { return waitForever(); });
    run([&]() -> Awaitable<void> {
        // The second request repeats the id of the first while it is still in flight.
        co_await feed(JSONRPCMessage::request(7, "wait"));
        co_await feed(JSONRPCMessage::request(7, "wait"));
        co_await feed(JSONRPCMessage::request(8, "wait"));
        // Three entries for two distinct ids: a repeated id must not overwrite the earlier
        // request, or the close could no longer cancel it.
        EXPECT_EQ(rpc->inFlightCount(), 3u);
        rpc->closeConnection();
        // The table is empty as soon as the close returns, yet the cancelled handlers still send
        // their answers afterwards, as the loop below collects them.
        EXPECT_EQ(rpc->inFlightCount(), 0u);
        // A multiset, since the answers may come in any order and id 7 has to appear twice.
        std::multiset<double> answered;
        for (int index = 0; index < 3; ++index) {
            const JSONValue answer = co_await nextSent();
            answered.insert(*answer.find("id")->numberValue());
            EXPECT_EQ(*answer.find("error"), object({{"code", -32603}, {"message", "cancelado"}}));
        }
        EXPECT_EQ(answered, (std::multiset<double>{7, 7, 8}));
    }());
}

TEST_F(RPCConnectionTest, AHandlerFinishingLeavesAnotherWithTheSameIdInFlight)
{
    OneShot<> releaseFirst;
    std::atomic<int> calls{0};
    rpc->registerHandler("wait", [&, releaseFirst](RPCConnection::Params) -> Awaitable<JSONValue> {
        // The first call waits for the release and ends normally; the second can end only by
        // cancellation. Both have id 7, so it does not matter which of the two requests gets which
        // role.
        if (calls.fetch_add(1) == 0) {
            co_await releaseFirst.wait();
            co_return "primero";
        }
        co_return co_await waitForever();
    });
    run([&]() -> Awaitable<void> {
        co_await feed(JSONRPCMessage::request(7, "wait"));
        co_await feed(JSONRPCMessage::request(7, "wait"));
        releaseFirst.setValue();
        {
            const JSONValue sent = co_await nextSent();
            EXPECT_EQ(*sent.find("result"), JSONValue("primero"));
        }
        // The second is still recorded, so the close reaches it.
        EXPECT_TRUE(co_await testing::eventuallyAsync([&] { return rpc->inFlightCount() == 1; }));
        // If the first handler's end had removed the entry by id alone, the second would have gone
        // with it, the close would not cancel it and the answer awaited below would not come.
        rpc->closeConnection();
        {
            const JSONValue sent = co_await nextSent();
            EXPECT_EQ(*sent.find("error")->find("message"), JSONValue("cancelado"));
        }
    }());
}

} // namespace
} // namespace mirvalo
