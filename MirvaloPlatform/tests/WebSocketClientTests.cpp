// The WebSocket client against the test control centre's gateway: what goes out, what comes in, how a
// connection is refused or ends, and that no failure shows the bearer token.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "MirvaloPlatform/HttpClient.h"
#include "MirvaloPlatform/WebSocketClient.h"
#include "MirvaloProtocol/Base64.h"
#include "MirvaloProtocol/WireMessage.h"
#include "MirvaloRuntime/CancelledError.h"
#include "MirvaloRuntime/Task.h"
#include "tests/integration/TestControlCentre.h"
#include "tests/support/Eventually.h"
#include "MirvaloVendor/Ed25519Algorithm.h"
#include "tests/support/LoopFixture.h"
#include "tests/support/TemporaryFolder.h"

using namespace mirvalo;
using testsupport::TestControlCentre;

namespace {

// Google Test builds a new fixture for each test, so every test enrols its own device with its own
// control centre, and counts such as the gateway's connections start from zero.
class WebSocketClientTest : public testsupport::LoopFixture {
protected:
    WebSocketClientTest()
    {
        ::setenv("SSL_CERT_FILE", cc.caFile().c_str(), 1);
        // Enrolment itself goes over TLS, so the certificate variable has to be set before this
        // request. Without it the centre's own authority would not be found and the constructor
        // would throw.
        const HttpResponse enrolled
            = run(HttpClient::postJSON(cc.url() + "/api/v1/enroll", R"({"enrollmentToken":"enrol-1"})"));
        // The token is only known once enrolment has answered, so the tests compare against this
        // member rather than a literal.
        token = *MirvaloJSON::decode(enrolled.body).find("deviceToken")->stringValue();
        gateway = "wss" + cc.url().substr(5) + "/gateway";
    }
    // The environment belongs to the whole process, so the variable is removed to keep later tests
    // from looking for this test's authority file.
    ~WebSocketClientTest() override { ::unsetenv("SSL_CERT_FILE"); }

    WebSocketClient::Request request(std::string url, std::string bearer)
    {
        return {.url = std::move(url), .headers = {{"Authorization", "Bearer " + bearer}}};
    }

    // The opening has completed by the time this returns, so a test can count connections or send
    // frames straight away.
    std::shared_ptr<WebSocketClient> opened()
    {
        auto socket = WebSocketClient::make(request(gateway, token));
        run(socket->open());
        return socket;
    }

    // The failure of `operation`, checked for its kind and for the token.
    template <class T>
    std::string failure(Awaitable<T> operation, WebSocketError::Kind kind)
    {
        try {
            // An exception of another type is not caught here and ends the test, so a failure of
            // the wrong class does not pass as the right kind.
            run(std::move(operation));
        } catch (const WebSocketError& error) {
            EXPECT_EQ(error.kind(), kind) << error.description();
            EXPECT_EQ(error.description().find(token), std::string::npos) << error.description();
            // The second search also covers openings made with a different bearer, such as
            // device-token-9 below, which the search for the fixture's own token would miss.
            EXPECT_EQ(error.description().find("Bearer"), std::string::npos) << error.description();
            return error.description();
        }
        // ADD_FAILURE marks the test as failed without leaving it, and the empty text lets the
        // caller's comparisons run on.
        ADD_FAILURE() << "the operation did not fail";
        return {};
    }

    // The frames the gateway received, as "kind:data" or "close:code".
    std::vector<std::string> framesSeen()
    {
        std::vector<std::string> seen;
        for (const JSONValue& frame : cc.gatewayFrames()) {
            const std::string kind = *frame.find("kind")->stringValue();
            // The code is cast to int first because std::to_string of a floating-point number
            // would give "close:1001.000000".
            seen.push_back(kind == "close"
                    ? "close:" + std::to_string(static_cast<int>(*frame.find("code")->numberValue()))
                    : kind + ":" + *frame.find("data")->stringValue());
        }
        return seen;
    }

    // The enrolment token accepted here must be the one the constructor sends. As a member with an
    // initialiser, the centre exists before the constructor body asks for its URL and authority
    // file.
    TestControlCentre cc{TestControlCentre::Transport::tls, {"enrol-1"}};
    std::string token;
    std::string gateway;
};

TEST_F(WebSocketClientTest, OpensWithTheBearerTokenExchangesTextAndClosesGoingAway)
{
    auto socket = opened();
    const JSONValue::Array upgrades = cc.gatewayConnections();
    ASSERT_EQ(upgrades.size(), 1u);
    EXPECT_EQ(*upgrades[0].find("authorization")->stringValue(), "Bearer " + token);
    EXPECT_EQ(*upgrades[0].find("target")->stringValue(), "/gateway");

    run(socket->sendText(R"({"type":"hola"})"));
    // Both frames are sent before the first receive, so the client has to hand them over one per
    // call, in order and with their kind kept. The second argument of sendFrame makes the frame
    // binary.
    cc.sendFrame("de vuelta");
    cc.sendFrame("bytes", true);
    const WebSocketClient::Message text = run(socket->receive());
    EXPECT_TRUE(text.isText);
    EXPECT_EQ(text.data, "de vuelta");
    const WebSocketClient::Message binary = run(socket->receive());
    EXPECT_FALSE(binary.isText);
    EXPECT_EQ(binary.data, "bytes");

    socket->close();
    // Closing twice must be harmless: the list below expects a single close frame after the text.
    socket->close();
    // close() is not awaited and the gateway reads on its own time, so its record is polled
    // instead of read once.
    ASSERT_TRUE(testsupport::eventually([&] { return framesSeen().size() == 2; }));
    EXPECT_EQ(framesSeen(), (std::vector<std::string>{R"(text:{"type":"hola"})", "close:1001"}));
    // After the client's own close, sending and receiving both fail as closed and not as a broken
    // exchange.
    const std::string after = failure(socket->sendText("tarde"), WebSocketError::Kind::closed);
    EXPECT_EQ(after, "la conexión WebSocket con 127.0.0.1 está cerrada");
    failure(socket->receive(), WebSocketError::Kind::closed);
}

TEST_F(WebSocketClientTest, WritesFromSeveralTasksGoOutWholeOneAtATimeInTheirOrder)
{
    auto socket = opened();
    constexpr int tasks = 3;
    constexpr int each = 40;
    std::vector<Task<void>> writers;
    for (int t = 0; t < tasks; ++t) {
        // The lambda captures nothing and takes the socket and number as parameters, because
        // parameters are copied into the coroutine's frame while captures would die with the
        // temporary lambda at the end of this statement. The constexpr count can be read without a
        // capture.
        writers.push_back(spawn(loop.executor(), [](std::shared_ptr<WebSocketClient> socket, int t) -> Awaitable<void> {
            for (int n = 0; n < each; ++n)
                co_await socket->sendText(std::to_string(t) + ":" + std::to_string(n) + ":" + std::string(3000, 'x'));
        }(socket, t)));
    }
    // wait() passes on a writer's exception, so a failed send shows up here and not as a missing
    // frame later.
    for (const auto& writer : writers)
        run(writer.wait());
    // A finished send does not mean that the gateway has read the frame, so the test waits for all
    // 3 * 40 = 120 of them.
    ASSERT_TRUE(testsupport::eventually([&] { return cc.gatewayFrames().size() == tasks * each; }));
    // Holds the number expected next from each task. Frames of different tasks may mix freely, but
    // within one task the numbers must rise by one: 0:0, 1:0, 0:1 passes, while 0:1 before 0:0
    // fails.
    std::vector<int> next(tasks, 0);
    for (const JSONValue& frame : cc.gatewayFrames()) {
        const std::string data = *frame.find("data")->stringValue();
        // std::stoi stops at the first character that is not a digit, so "1:27:xxx" gives task 1,
        // and the text after the first colon gives 27.
        const int t = std::stoi(data);
        const int n = std::stoi(data.substr(data.find(':') + 1));
        EXPECT_EQ(n, next[t]++) << data;
        // The search starts at index 2 to skip the first colon, which works while task numbers
        // have one digit. For "1:27:" the second colon is at index 4, so the whole frame must be 4
        // + 1 + 3000 = 3005 bytes. A shorter or longer one would mean that writes were cut or
        // merged.
        EXPECT_EQ(data.size(), data.find(':', 2) + 1 + 3000) << data.substr(0, 10);
    }
}

TEST_F(WebSocketClientTest, RefusedOrImpossibleOpeningsSayWhyInSpanishWithoutTheToken)
{
    // The last colon is the one before the port; the first belongs to "https:".
    const std::string port = cc.url().substr(cc.url().rfind(':') + 1);
    struct Case {
        const char* name;
        std::string url;
        std::string bearer;
        WebSocketError::Kind kind;
        std::string text;
    };
    // The rows go through the stages of an opening: the HTTP answer, the URL, TLS and the TCP
    // connection. An invalid URL is replaced by a placeholder in the text, since the URL may
    // itself hold the token, as in the row with credentials and a query.
    const Case cases[] = {
        {"a token it never issued", gateway, "device-token-9", WebSocketError::Kind::open,
            "la conexión WebSocket con 127.0.0.1 fue rechazada: estado HTTP 401"},
        {"not a WebSocket URL", "https://127.0.0.1:" + port + "/gateway", token, WebSocketError::Kind::invalidURL,
            "URL no válida: <URL no válida>"},
        {"credentials and query", "wss://user:" + token + "@/gateway?token=" + token, token,
            WebSocketError::Kind::invalidURL, "URL no válida: <URL no válida>"},
        {"a plain peer that speaks TLS", "ws://127.0.0.1:" + port + "/gateway", token, WebSocketError::Kind::open,
            "falló la apertura de la conexión WebSocket con 127.0.0.1: "},
        {"another name on the certificate", "wss://localhost:" + port + "/gateway", token, WebSocketError::Kind::open,
            "falló la conexión TLS con localhost: "},
        {"nobody listens", "ws://127.0.0.1:1/gateway", token, WebSocketError::Kind::open,
            "no se pudo conectar con 127.0.0.1:1: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto socket = WebSocketClient::make(request(c.url, c.bearer));
        const std::string text = failure(socket->open(), c.kind);
        // Texts that end in a colon and a space are followed by a detail that is not fixed here,
        // so only the beginning is compared.
        EXPECT_TRUE(text.starts_with(c.text)) << text;
    }

    cc.refuseUpgrades(503);
    auto refused = WebSocketClient::make(request(gateway, token));
    EXPECT_EQ(failure(refused->open(), WebSocketError::Kind::open),
        "la conexión WebSocket con 127.0.0.1 fue rechazada: estado HTTP 503");
    // Refused upgrades are recorded too: one for the 401 and one for the 503. The other rows fail
    // before any HTTP upgrade reaches the gateway.
    EXPECT_EQ(cc.gatewayConnections().size(), 2u);
}

TEST_F(WebSocketClientTest, AnOpeningThatHangsEndsAtItsLimitOrWhenClosed)
{
    // A listener that never accepts: the kernel completes the TCP handshake and nothing answers.
    boost::asio::io_context silent;
    // Port 0 lets the system pick a free port, which is then read back for the URL.
    boost::asio::ip::tcp::acceptor listener(silent, {boost::asio::ip::make_address("127.0.0.1"), 0});
    const std::string url = "ws://127.0.0.1:" + std::to_string(listener.local_endpoint().port()) + "/gateway";

    auto slow = WebSocketClient::make({.url = url, .openTimeout = std::chrono::milliseconds(300)});
    // The limit is 300 ms, yet the text gives it in whole seconds as 1 s, not 0 s.
    EXPECT_EQ(failure(slow->open(), WebSocketError::Kind::timeout),
        "la apertura de la conexión WebSocket con 127.0.0.1 superó 1 s sin "
        "terminar");

    auto abandoned = WebSocketClient::make(request(url, token));
    auto opening = spawn(loop.executor(), abandoned->open());
    // Without this, accept would block inside the polled condition, and eventually could not give
    // up.
    listener.non_blocking(true);
    boost::asio::ip::tcp::socket peer(silent);
    ASSERT_TRUE(testsupport::eventually([&] {
        boost::system::error_code none;
        listener.accept(peer,
            none); // the client's connection: proof that the opening is under way
        return !none;
    }));
    // Closing during an opening must wake whoever awaits it, and with the kind closed rather than
    // timeout.
    abandoned->close();
    EXPECT_EQ(
        failure(opening.wait(), WebSocketError::Kind::closed), "la conexión WebSocket con 127.0.0.1 está cerrada");

    auto closedFirst = WebSocketClient::make(request(gateway, token));
    // A close before the opening is remembered: open() then fails although the gateway is there,
    // and no connection reaches it.
    closedFirst->close();
    failure(closedFirst->open(), WebSocketError::Kind::closed);
    EXPECT_TRUE(cc.gatewayConnections().empty());
}

TEST_F(WebSocketClientTest, TheEndOfAConnectionFailsTheReceive)
{
    // Three endings give three kinds: a close frame from the peer is closed and carries its code,
    // a lost connection is exchange, and an excessive message is tooLarge.
    auto byCode = opened();
    cc.closeConnection(4001);
    EXPECT_EQ(failure(byCode->receive(), WebSocketError::Kind::closed),
        "la conexión WebSocket con 127.0.0.1 fue cerrada por el otro "
        "extremo (código 4001)");
    failure(byCode->sendText("después"), WebSocketError::Kind::closed);

    auto dropped = opened();
    cc.dropConnection();
    const std::string text = failure(dropped->receive(), WebSocketError::Kind::exchange);
    EXPECT_TRUE(text.starts_with("falló el intercambio WebSocket con 127.0.0.1: ")) << text;

    // A request of the control API holds at most 1 MiB, so the frames are made of repeated pieces.
    auto flooded = opened();
    const std::string piece(256 * 1024, 'x');
    // 64 pieces of 256 KiB make exactly 16777216 bytes, the limit itself, which is still accepted.
    cc.sendFrame(piece, false, 64);
    EXPECT_EQ(run(flooded->receive()).data.size(), WebSocketClient::maxMessage);
    // One more byte per piece adds 64 bytes in all, so this message has 16777280 bytes and is over
    // the limit.
    cc.sendFrame(piece + "x", false, 64);
    EXPECT_EQ(
        failure(flooded->receive(), WebSocketError::Kind::tooLarge), "un mensaje de 127.0.0.1 supera 16777216 bytes");
}

TEST_F(WebSocketClientTest, ACancelledReceiveEndsWithCancelledErrorAndClosesTheConnection)
{
    auto socket = opened();
    auto receiving = spawn(loop.executor(), socket->receive());
    // Cancelling a receive gives up the whole connection: the gateway gets a 1001 close although
    // nobody calls close() here. The caller sees CancelledError and not a WebSocketError.
    receiving.cancel();
    EXPECT_THROW(run(receiving.wait()), CancelledError);
    ASSERT_TRUE(testsupport::eventually([&] { return !framesSeen().empty(); }));
    EXPECT_EQ(framesSeen(), std::vector<std::string>{"close:1001"});
}

// The gateway's side, as the agent meets it: commands signed well or badly, acknowledgements of events at
// once or when told, artifacts.

// Receives one command, tells whether its signature verifies under `publicKey`, and acknowledges it.
Awaitable<bool> answerCommand(std::shared_ptr<WebSocketClient> socket, std::string publicKey)
{
    // The parameters are taken by value, so the spawned coroutine keeps the socket and the key
    // alive for itself while it waits here.
    const WebSocketClient::Message received = co_await socket->receive();
    const WireMessage message = WireMessage::decode(received.data);
    const CCCommand& command = *message.as<CCCommand>();
    const auto signature = Base64::decode(command.sig);
    const std::string payload = command.signingPayload();
    // Base64 that cannot be decoded leaves the signature empty and counts as not verifying; the &&
    // keeps it from being dereferenced.
    const bool verifies = signature
        && Ed25519Algorithm().verify(*signature,
            std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()),
            *Base64::decode(publicKey));
    // The acknowledgement goes out whatever the verdict, because the test expects sendCommand to
    // bring one back in each case.
    CCAck ack;
    ack.cmdId = command.cmdId;
    std::string answer = WireMessage(ack).encodedString();
    co_await socket->sendText(std::move(answer));
    co_return verifies;
}

TEST_F(WebSocketClientTest, GatewayCommandsAreSignedAsAskedAndGiveBackTheirAcknowledgement)
{
    auto socket = opened();
    using Signature = TestControlCentre::Signature;
    struct Case {
        Signature how;
        bool verifies;
    };
    for (const Case c : {Case{Signature::valid, true}, Case{Signature::otherKey, false},
             Case{Signature::brokenBase64, false}, Case{Signature::changedAfterSigning, false}}) {
        SCOPED_TRACE(static_cast<int>(c.how));
        // The answering side is started before the command is sent. sendCommand waits for the
        // acknowledgement, so started afterwards it would find nobody to give one.
        auto answering = spawn(loop.executor(), answerCommand(socket, cc.publicKey()));
        const JSONValue params(JSONValue::Object{{"id", "svc.a"}});
        const auto sent
            = cc.sendCommand(JSONValue(JSONValue::Object{{"method", "service.start"}, {"params", params}}), c.how);
        EXPECT_EQ(run(answering.wait()), c.verifies);
        ASSERT_TRUE(sent.ack);
        EXPECT_EQ(*sent.ack->find("cmdId")->stringValue(), *sent.command.find("cmdId")->stringValue());
        EXPECT_EQ(*sent.command.find("target")->stringValue(), "platform");
        EXPECT_EQ(*sent.command.find("params"), params);
    }
    // No task is receiving now, so the 200 ms pass and the result comes back without an
    // acknowledgement.
    const auto unanswered = cc.sendCommand(
        JSONValue(JSONValue::Object{{"method", "flags.set"}}), Signature::valid, std::chrono::milliseconds(200));
    EXPECT_FALSE(unanswered.ack);
}

TEST_F(WebSocketClientTest, GatewayAcknowledgesEventsAtOnceOrWhenTold)
{
    auto socket = opened();
    const auto event = [](const char* eventId) {
        CCEvent event;
        event.eventId = eventId;
        event.deviceId = "device-1";
        event.type = "service.crashed";
        return WireMessage(event).encodedString();
    };
    // Each call takes one message off the connection, so the order of the calls below is the order
    // in which acknowledgements arrive.
    const auto acknowledged
        = [&] { return WireMessage::decode(run(socket->receive()).data).as<WireMessage::EventAck>()->eventId; };
    run(socket->sendText(event("E1")));
    EXPECT_EQ(acknowledged(), "E1");

    cc.acknowledgeEventsAtOnce(false);
    run(socket->sendText(event("E2")));
    run(socket->sendText(event("E3")));
    run(socket->sendText(event("E2")));
    // The count of 4 includes E1. All three later events must have arrived first, since
    // acknowledgeEvents can only cover those the gateway already holds.
    ASSERT_TRUE(testsupport::eventually([&] { return cc.gatewayMessages("event").size() == 4; }));
    // E2 was sent twice but is acknowledged once, at the place of its first arrival.
    EXPECT_EQ(cc.acknowledgeEvents(), (std::vector<std::string>{"E2", "E3"}));
    EXPECT_EQ(acknowledged(), "E2");
    EXPECT_EQ(acknowledged(), "E3");
    // What has been acknowledged is no longer pending, so a second call finds nothing.
    EXPECT_TRUE(cc.acknowledgeEvents().empty());
}

TEST_F(WebSocketClientTest, ArtifactsComeFromTheChosenFolderWithTheChosenStatus)
{
    testsupport::TemporaryFolder folder("artifacts");
    testsupport::writeFile(folder / "svc-1.0.zip", "bytes of a bundle");
    cc.serveArtifactsFrom(folder.path());
    const HttpResponse served = run(HttpClient::get(cc.artifactURL("svc-1.0.zip")));
    EXPECT_EQ(served.status, 200);
    EXPECT_EQ(served.body, "bytes of a bundle");
    EXPECT_EQ(run(HttpClient::get(cc.artifactURL("missing.zip"))).status, 404);
    // A chosen status wins over the file that is there, and 0 takes the choice back, so the last
    // request gets 200 again.
    cc.artifactStatus("svc-1.0.zip", 503);
    EXPECT_EQ(run(HttpClient::get(cc.artifactURL("svc-1.0.zip"))).status, 503);
    cc.artifactStatus("svc-1.0.zip", 0);
    EXPECT_EQ(run(HttpClient::get(cc.artifactURL("svc-1.0.zip"))).status, 200);
}

} // namespace
