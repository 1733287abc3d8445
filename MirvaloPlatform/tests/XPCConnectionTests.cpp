/*
 * Drives a client connection against a service on a socket path in a temporary folder, and checks
 * which error each failure gives and whether the connection can be used afterwards. A
 * RecordingService hands over received messages through next(), and the test answers them by hand;
 * requests that have to wait run on another thread, with their reply or error coming out of a
 * future. Raw sockets take the peer's place where it must send bad bytes or stop reading. A
 * connection that was once established reconnects after an interruption, while one that could not
 * be established or was cancelled stays invalid, so the order in which service, connection and
 * request come about matters.
 */
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "MirvaloPlatform/XPCConnection.h"
#include "MirvaloPlatform/XPCEndpoint.h"
#include "MirvaloPlatform/XPCFrame.h"
#include "XPCTestSupport.h"
#include "tests/support/TemporaryFolder.h"

namespace mirvalo {
namespace {

using testing::dictionaryOf;
using testing::RecordingService;
using testsupport::TemporaryFolder;
using namespace std::chrono_literals;

// Runs a request on its own thread, so that the test can act while it waits.
std::future<XPCDictionary> requestAsync(XPCConnection& connection, XPCDictionary message,
                                        std::optional<XPCConnection::Timeout> timeout = std::nullopt)
{
    // The connection is held by reference and must outlive the future. The future of std::async
    // waits for its thread when destroyed, so a test that leaves early still blocks until the
    // request ends; hence the explicit timeouts in tests where a reply might not come.
    return std::async(std::launch::async, [&connection, message = std::move(message), timeout] {
        return connection.sendMessageWithReplySync(message, timeout);
    });
}

// Gives back the error so that the caller can check its kind and text. If nothing is thrown the
// test is already marked as failed, and the returned error only lets it run on; other exceptions
// pass through.
template <typename Action>
XPCError failureOf(Action&& action)
{
    try {
        action();
    } catch (const XPCError& error) {
        return error;
    }
    ADD_FAILURE() << "no XPCError";
    return XPCError::connectionInterrupted();
}

// Linux lists the process behind a pidfd in its fdinfo entry. For the line "Pid:", a tab and
// "1234", the search from index 4 skips the blanks and gives "1234"; without such a line the
// result is empty.
std::string pidOfPidfd(int pidfd)
{
    std::ifstream info("/proc/self/fdinfo/" + std::to_string(pidfd));
    std::string line;
    while (std::getline(info, line))
        if (line.rfind("Pid:", 0) == 0) return line.substr(line.find_first_not_of(" \t", 4));
    return {};
}

class XPCConnectionTest : public ::testing::Test {
protected:
    TemporaryFolder folder;
    // Built from the folder, so it must stay declared after it.
    std::string path = folder / "service";
};

TEST_F(XPCConnectionTest, RequestAndReplyCarryTheDictionaryAndTheKernelsCredentials)
{
    RecordingService service(path);
    XPCConnection connection(path);
    // The explicit length keeps both bytes of the binary value; without it the string would end at
    // the zero.
    const XPCDictionary request = dictionaryOf({{"request", "{}"}, {"empty", ""}, {"bytes", std::string("\0\1", 2)}});

    auto reply = requestAsync(connection, request);
    auto message = service.next();
    ASSERT_TRUE(message);
    EXPECT_EQ(message->dictionary(), request);
    EXPECT_TRUE(message->expectsReply());
    // Client and service share this process, so the sender's credentials must equal the test's
    // own.
    EXPECT_EQ(message->sender().pid(), std::optional<pid_t>(::getpid()));
    EXPECT_EQ(message->sender().uid(), ::getuid());
    EXPECT_EQ(message->sender().gid(), ::getgid());
    // A negative descriptor means that there is no pidfd to check, which is accepted.
    if (message->sender().pidfd() >= 0) {
        EXPECT_EQ(pidOfPidfd(message->sender().pidfd()), std::to_string(::getpid()));
    }
    RecordingService::answer(*message, "response", "");
    const XPCDictionary answer = reply.get();
    // An empty value is still a value: a null pointer would mean that the key is absent.
    ASSERT_NE(answer.data("response"), nullptr);
    EXPECT_EQ(*answer.data("response"), "");

    // A message that expects no reply cannot be answered.
    connection.sendMessage(dictionaryOf({{"note", "x"}}));
    auto note = service.next();
    ASSERT_TRUE(note);
    EXPECT_FALSE(note->expectsReply());
    EXPECT_FALSE(note->createReply());
}

TEST_F(XPCConnectionTest, RepliesInReverseOrderReachTheirOwnRequests)
{
    RecordingService service(path);
    XPCConnection connection(path);
    auto first = requestAsync(connection, dictionaryOf({{"n", "1"}}));
    // Taking the first message before the second request starts fixes which one is which, while
    // both remain unanswered on the same connection.
    auto firstMessage = service.next();
    auto second = requestAsync(connection, dictionaryOf({{"n", "2"}}));
    auto secondMessage = service.next();
    ASSERT_TRUE(firstMessage && secondMessage);
    EXPECT_EQ(firstMessage->remoteConnection(), secondMessage->remoteConnection()); // one connection

    // Answering the later request first would give the wrong text to the first one if replies were
    // matched by arrival.
    RecordingService::answer(*secondMessage, "n", "reply to 2");
    EXPECT_EQ(*second.get().data("n"), "reply to 2");
    RecordingService::answer(*firstMessage, "n", "reply to 1");
    EXPECT_EQ(*first.get().data("n"), "reply to 1");
}

TEST_F(XPCConnectionTest, AConnectionThatCouldNotBeEstablishedStaysInvalid)
{
    XPCConnection connection(path); // nothing listens yet: constructing still succeeds
    // The failed attempt to connect shows at the first send, not in the constructor, and its
    // result is kept.
    const XPCError error = failureOf([&] { connection.sendMessageWithReplySync({}); });
    EXPECT_EQ(error.kind(), XPCError::Kind::connectionInvalid);
    EXPECT_EQ(error.description(), "conexión XPC inválida: nadie escucha en " + path);

    RecordingService service(path);
    // A service that appears afterwards does not revive the connection, and the zero count shows
    // that the refused message did not reach it.
    EXPECT_EQ(failureOf([&] { connection.sendMessage({}); }).kind(), XPCError::Kind::connectionInvalid);
    EXPECT_EQ(service.waiting(), 0u);
    // A new connection reaches the service.
    XPCConnection fresh(path);
    fresh.sendMessage({});
    EXPECT_TRUE(service.next());
}

TEST_F(XPCConnectionTest, UnusableNamesMakeInvalidConnections)
{
    // The name alone fills the permitted length, so with the folder in front the path is too long
    // wherever the folder lies. On Linux a socket address has room for 108 bytes, one of them for
    // the closing zero, hence the 107 in the text.
    const std::string longPath = folder.path().string() + "/" + std::string(XPCEndpoint::maxPathLength, 'a');
    // The error quotes the name, with a zero byte shown as '?': the three bytes a, zero, b come
    // out as 'a?b'.
    const struct {
        std::string name;
        std::string description;
    } cases[] = {
        {"", "conexión XPC inválida: nombre de servicio XPC inválido: ''"},
        {"..", "conexión XPC inválida: nombre de servicio XPC inválido: '..'"},
        {std::string("a\0b", 3), "conexión XPC inválida: nombre de servicio XPC inválido: 'a?b'"},
        {longPath, "conexión XPC inválida: ruta de socket demasiado larga (" + std::to_string(longPath.size())
                       + " bytes; caben 107): " + longPath},
    };
    for (const auto& c : cases) {
        XPCConnection connection(c.name);
        EXPECT_EQ(failureOf([&] { connection.sendMessage({}); }).description(), c.description);
    }
}

TEST_F(XPCConnectionTest, ADroppedConnectionFailsWaitingRequestsAndReconnectsForTheNext)
{
    // The connection is built before the service exists and still works, because it is the first
    // request that connects.
    XPCConnection connection(path);
    auto service = std::make_unique<RecordingService>(path);
    auto inFlight = requestAsync(connection, dictionaryOf({{"n", "1"}}));
    // The request has to have arrived before the service goes, otherwise it would not be in flight
    // when the connection drops.
    ASSERT_TRUE(service->next());
    service.reset(); // the service goes away while the request waits

    try {
        inFlight.get();
        FAIL() << "the request in flight did not fail";
    } catch (const XPCError& error) {
        EXPECT_EQ(error.kind(), XPCError::Kind::connectionInterrupted);
        EXPECT_STREQ(error.what(), "conexión XPC interrumpida");
    }
    // While nothing listens the connection stays interrupted, not invalid.
    EXPECT_EQ(failureOf([&] { connection.sendMessageWithReplySync({}); }).kind(), XPCError::Kind::connectionInterrupted);

    service = std::make_unique<RecordingService>(path);
    // The same connection object is used again: this request connects anew to the service now
    // listening at the path.
    auto again = requestAsync(connection, dictionaryOf({{"n", "2"}}));
    auto message = service->next();
    ASSERT_TRUE(message);
    EXPECT_EQ(*message->dictionary().data("n"), "2");
    RecordingService::answer(*message, "n", "back");
    EXPECT_EQ(*again.get().data("n"), "back");
}

TEST_F(XPCConnectionTest, CancelWakesWaitingRequestsAndInvalidatesTheConnection)
{
    RecordingService service(path);
    XPCConnection connection(path);
    auto waiting = requestAsync(connection, {});
    auto held = service.next();
    ASSERT_TRUE(held);

    // The service already holds the request, so the waiting thread can only be woken by the
    // cancellation and not by a reply.
    connection.cancel();
    try {
        waiting.get();
        FAIL() << "the waiting request was not woken";
    } catch (const XPCError& error) {
        EXPECT_EQ(error.description(), "conexión XPC inválida: conexión cancelada");
    }
    EXPECT_EQ(failureOf([&] { connection.sendMessage({}); }).kind(), XPCError::Kind::connectionInvalid);
    // The late reply goes nowhere, and the service saw nothing more.
    RecordingService::answer(*held, "k", "v");
    EXPECT_EQ(service.waiting(), 0u);
}

TEST_F(XPCConnectionTest, ATimedOutRequestLeavesTheConnectionUsable)
{
    RecordingService service(path);
    XPCConnection connection(path);
    // Runs on the test's own thread, as nobody answers and the 50 ms limit ends the wait.
    const XPCError error = failureOf([&] { connection.sendMessageWithReplySync(dictionaryOf({{"n", "1"}}), 50ms); });
    EXPECT_EQ(error.kind(), XPCError::Kind::timedOut);
    EXPECT_STREQ(error.what(), "tiempo de espera agotado");

    auto late = service.next();
    ASSERT_TRUE(late);
    // This reply belongs to a request that has given up. It must be dropped and not handed to the
    // next request, which would otherwise get "late".
    RecordingService::answer(*late, "n", "late");
    auto next = requestAsync(connection, dictionaryOf({{"n", "2"}}), 60s);
    auto message = service.next();
    ASSERT_TRUE(message);
    RecordingService::answer(*message, "n", "on time");
    EXPECT_EQ(*next.get().data("n"), "on time");
}

TEST_F(XPCConnectionTest, AMessageAboveTheLimitIsNeverSent)
{
    RecordingService service(path);
    XPCConnection connection(path);
    // The value alone is as large as a whole body may be, so with its key and the other fields the
    // body exceeds the limit.
    const XPCDictionary huge = dictionaryOf({{"request", std::string(XPCFrame::maxBodySize, 'x')}});
    EXPECT_EQ(failureOf([&] { connection.sendMessageWithReplySync(huge); }).kind(), XPCError::Kind::messageTooLarge);

    // Arriving first and intact, this message shows that no part of the refused one went out and
    // that the connection survived.
    connection.sendMessage(dictionaryOf({{"n", "after"}}));
    auto message = service.next();
    ASSERT_TRUE(message);
    EXPECT_EQ(*message->dictionary().data("n"), "after");
}

TEST_F(XPCConnectionTest, AReplyAboveTheLimitEndsTheConnectionInsteadOfLeavingTheRequestWaiting)
{
    RecordingService service(path);
    XPCConnection connection(path);
    auto waiting = requestAsync(connection, {}, 60s); // a fault fails, rather than hangs
    auto message = service.next();
    ASSERT_TRUE(message);
    // The caller of answer gets no error for a reply that is too large; the client learns of it
    // through the end of its connection.
    RecordingService::answer(*message, "response", std::string(XPCFrame::maxBodySize, 'x'));
    try {
        waiting.get();
        FAIL() << "the request got a reply";
    } catch (const XPCError& error) {
        EXPECT_EQ(error.kind(), XPCError::Kind::connectionInterrupted);
    }
}

TEST_F(XPCConnectionTest, AnOversizedOrMalformedReplyEndsTheConnection)
{
    // A length of 16 MiB + 1, and a one-byte body of an unknown kind.
    for (const std::string& bytes : {std::string("\x01\x00\x00\x01", 4), std::string("\0\0\0\1\x09", 5)}) {
        // A hand-made service that answers with bad bytes.
        const int server = testing::listenRaw(path);
        ASSERT_GE(server, 0);

        XPCConnection connection(path);
        auto waiting = requestAsync(connection, {}, 60s); // a fault fails, rather than hangs
        // Blocks until the request's thread connects, so the request has to be started first.
        const int accepted = ::accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(accepted, 0);
        // The bad bytes go out without reading the request, since the client has to reject them by
        // their form alone.
        ASSERT_EQ(::send(accepted, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
        try {
            waiting.get();
            FAIL() << "the request got a reply";
        } catch (const XPCError& error) {
            EXPECT_EQ(error.kind(), XPCError::Kind::connectionInterrupted);
        }
        ::close(accepted);
        ::close(server);
    }
}

// A peer that has shut its reading side makes every write to it fail with EPIPE, which
// would raise SIGPIPE and end this test program.
TEST_F(XPCConnectionTest, WritingToAPeerThatStoppedReadingRaisesNoSignal)
{
    ::signal(SIGPIPE, SIG_DFL);
    {
        // The client's write.
        const int server = testing::listenRaw(path);
        ASSERT_GE(server, 0);
        XPCConnection connection(path);
        connection.sendMessage({}); // connects
        // The client has already connected and waits in the listener's queue, so this returns
        // without a second thread.
        const int accepted = ::accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(accepted, 0);
        ::shutdown(accepted, SHUT_RD);
        // The failed write is reported just as a lost peer is, and at once rather than after the
        // 60 s.
        EXPECT_EQ(failureOf([&] { connection.sendMessageWithReplySync({}, 60s); }).kind(),
                  XPCError::Kind::connectionInterrupted);
        ::close(accepted);
        ::close(server);
    }
    {
        // The service's write of a reply.
        RecordingService service(path);
        const int client = testing::connectRaw(path);
        ASSERT_GE(client, 0);
        // Encoded by hand because the raw client has no XPCConnection; the request kind is what
        // makes the service's message answerable.
        const std::string request = XPCFrame::encode(XPCFrame::Kind::request, 1, {});
        ASSERT_EQ(::send(client, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
        auto message = service.next();
        ASSERT_TRUE(message);
        ::shutdown(client, SHUT_RD);
        RecordingService::answer(*message, "late", "reply");
        // The second answer meets a connection on which a write has already failed, and must be as
        // quiet as the first.
        RecordingService::answer(*message, "late", "again");
        // The service still serves.
        XPCConnection connection(path);
        // A separate client shows that the failed writes harmed only the connection they were made
        // on.
        connection.sendMessage({});
        EXPECT_TRUE(service.next());
        ::close(client);
    }
}

} // namespace
} // namespace mirvalo
