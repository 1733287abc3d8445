/*
 * Exercises the listening end of the XPC socket over real Unix sockets in a temporary folder.
 * Where a test wants to take messages at its own pace, RecordingService queues them for its
 * thread; where the handler's behaviour is the subject, the test builds an XPCListener with its
 * own handler. Bytes that XPCConnection would not send go through connectRaw, and closedByPeer
 * tells whether the listener hung up or answered. Handlers run outside the test's thread, so what
 * they share with it is locked and declared before the listener, to outlive it. The last tests
 * cover socket names and folder permissions.
 */
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "MirvaloPlatform/XPCConnection.h"
#include "MirvaloPlatform/XPCEndpoint.h"
#include "MirvaloPlatform/XPCFrame.h"
#include "XPCTestSupport.h"
#include "tests/support/ProcessTestSupport.h"
#include "tests/support/TemporaryFolder.h"

namespace mirvalo {
namespace {

using testing::connectRaw;
using testing::dictionaryOf;
using testing::RecordingService;
using testsupport::modeOf;
using testsupport::TemporaryFolder;

// True when the other side closes the connection (within a generous wait), false when
// bytes come instead.
bool closedByPeer(int fd)
{
    // Without a timeout, a listener that neither closes nor answers would hang the test; after 30
    // seconds recv fails with EAGAIN and the result is false.
    timeval patience{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    char byte;
    const ssize_t got = ::recv(fd, &byte, 1, 0);
    // A Unix socket closed while it still holds unread input gives its peer ECONNRESET instead of
    // end of file, so both count as a close.
    return got == 0 || (got < 0 && errno == ECONNRESET);
}

// Gives the error text of a listener that cannot start, or "listening" when it can. Construction
// and start sit in the same try block, so it makes no difference which of the two throws. A
// listener that does start is gone again when this returns.
std::string listenFailure(const std::string& path)
{
    try {
        XPCListener listener(path, [](const auto&) { return XPCPeerConnection::MessageHandler([](XPCMessage) {}); });
        listener.start();
    } catch (const XPCError& error) {
        EXPECT_EQ(error.kind(), XPCError::Kind::listenFailed);
        return error.description();
    }
    return "listening";
}

class XPCListenerTest : public ::testing::Test {
protected:
    TemporaryFolder folder;
    // Built from folder, so it has to stay declared after it.
    std::string path = folder / "service";
};

TEST_F(XPCListenerTest, TheSocketAnyoneMayReachIsRemovedAtStop)
{
    {
        RecordingService service(path);
        // On Linux, connecting to a Unix socket needs write permission on its file, so 0666 lets
        // users other than the owner connect.
        EXPECT_EQ(modeOf(path), 0666u);
    }
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(XPCListenerTest, AStaleSocketIsReplacedButALiveOneOrAnotherFileIsKept)
{
    {
        // A socket file whose listener is gone.
        const int stale = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_un address = testing::socketAddress(path);
        // bind creates the file and close does not remove it. What stays behind is a socket nobody
        // listens on, as after a crash.
        ASSERT_EQ(::bind(stale, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        ::close(stale);
    }
    RecordingService service(path);
    XPCConnection connection(path);
    connection.sendMessage({});
    EXPECT_TRUE(service.next());

    // The path is now held by a running service, so the attempt must fail without unlinking the
    // file; the connection opened earlier and the service behind it go on working.
    EXPECT_EQ(listenFailure(path), "no se puede escuchar en " + path + ": otro proceso ya escucha en este socket");
    connection.sendMessage({}); // the live listener was left alone
    EXPECT_TRUE(service.next());

    const std::string file = folder / "file";
    std::ofstream(file) << "keep";
    EXPECT_EQ(listenFailure(file), "no se puede escuchar en " + file + ": existe y no es un socket");
    EXPECT_TRUE(std::filesystem::is_regular_file(file));
}

TEST_F(XPCListenerTest, APathTooLongIsRefusedAndNeverTruncated)
{
    // The last component alone is as long as the limit, so the whole path exceeds it by the length
    // of the folder and the slash.
    const std::string longPath = folder.path().string() + "/" + std::string(XPCEndpoint::maxPathLength, 'a');
    EXPECT_EQ(listenFailure(longPath), "no se puede escuchar en " + longPath + ": ruta de socket demasiado larga ("
                                           + std::to_string(longPath.size()) + " bytes; caben 107): " + longPath);
    // A bind to the path cut at the limit would succeed and leave a socket with a shorter name
    // here, which the error text alone would not reveal.
    EXPECT_TRUE(std::filesystem::is_empty(folder.path()));

    // The longest path that fits works.
    const std::string base = folder.path().string() + "/";
    // The size of base must not exceed the limit, or this unsigned subtraction wraps. With room
    // for 107 bytes, a base of 20 characters leaves 87 for the name.
    const std::string fits = base + std::string(XPCEndpoint::maxPathLength - base.size(), 'b');
    RecordingService service(fits);
    XPCConnection connection(fits);
    connection.sendMessage({});
    EXPECT_TRUE(service.next());
}

TEST_F(XPCListenerTest, AnOversizedOrMalformedFrameClosesTheConnectionUnread)
{
    RecordingService service(path);
    // The literals holding zero bytes need an explicit length, or they would end at the first
    // zero. The first case sends nothing after its four length bytes, so the refusal has to come
    // from the announced size, without waiting for a body. In the last, the length 13 matches the
    // 1 + 12 bytes that follow: the frame is complete and fails on its content.
    const std::string cases[] = {
        std::string("\x01\x00\x00\x01", 4),                         // 16 MiB + 1
        XPCFrame::encode(XPCFrame::Kind::reply, 1, {}),             // clients send no replies
        std::string("\0\0\0\x0d\x02", 5) + std::string(12, '\xff'), // an entry count beyond the body
    };
    for (const std::string& bytes : cases) {
        const int fd = connectRaw(path);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
        EXPECT_TRUE(closedByPeer(fd));
        ::close(fd);
    }
    // The connections are already closed here, so a message taken from one of these frames would
    // have had its chance to be queued.
    EXPECT_EQ(service.waiting(), 0u);
}

TEST_F(XPCListenerTest, AFrameWrittenByTwoProcessesIsRefused)
{
    RecordingService service(path);
    const int fd = connectRaw(path);
    ASSERT_GE(fd, 0);
    // Built before the fork, so the child has nothing to allocate. The two halves joined are a
    // valid request: what gets refused is the change of sender, not the bytes.
    const std::string frame = XPCFrame::encode(XPCFrame::Kind::request, 1, dictionaryOf({{"request", "{}"}}));
    const std::size_t half = frame.size() / 2;

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child has just this one thread, and a lock held by a listener thread at the fork would
    // stay locked in it. _exit skips destructors, so the child does not stop the service or delete
    // the folder it shares with the parent.
    if (child == 0) {
        // Only async-signal-safe calls here.
        const ssize_t written = ::send(fd, frame.data(), half, MSG_NOSIGNAL);
        ::_exit(written == static_cast<ssize_t>(half) ? 0 : 1);
    }
    int status = 0;
    // Waiting for the child fixes the order of the halves in the stream; its exit status tells
    // whether its half was sent completely.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_EQ(::send(fd, frame.data() + half, frame.size() - half, MSG_NOSIGNAL), static_cast<ssize_t>(frame.size() - half));
    EXPECT_TRUE(closedByPeer(fd));
    ::close(fd);
    EXPECT_EQ(service.waiting(), 0u);
}

TEST_F(XPCListenerTest, AClientThatDoesNotReadItsRepliesIsCutOff)
{
    RecordingService service(path);
    const int client = connectRaw(path);
    ASSERT_GE(client, 0);
    // Five replies of 15 MiB each exceed what a connection may hold queued.
    const std::size_t replySize = 15 * 1024 * 1024;
    // The client reads nothing during this loop, so the replies pile up on the listener's side: 5
    // × 15 MiB = 75 MiB. Waiting for each message before the next request makes sure that all five
    // are really answered.
    for (std::uint64_t id = 1; id <= 5; ++id) {
        const std::string request = XPCFrame::encode(XPCFrame::Kind::request, id, {});
        ASSERT_EQ(::send(client, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
        auto message = service.next();
        ASSERT_TRUE(message);
        RecordingService::answer(*message, "response", std::string(replySize, 'x'));
    }
    // The connection ends without everything having been written.
    timeval patience{30, 0};
    ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    std::vector<char> buffer(1 << 20);
    std::size_t received = 0;
    ssize_t n;
    while ((n = ::recv(client, buffer.data(), buffer.size(), 0)) > 0) received += static_cast<std::size_t>(n);
    // 0 is an end of stream; had the 30 seconds run out with the connection still open, n would be
    // -1.
    EXPECT_EQ(n, 0);
    // The values alone would make 78,643,200 bytes, before any framing, so a smaller total proves
    // that part of the replies was dropped.
    EXPECT_LT(received, 5 * replySize);
    ::close(client);
}

TEST_F(XPCListenerTest, ARefusedPeerOrAFailingHandlerEndsTheConnection)
{
    for (const bool refuse : {true, false}) {
        // An empty handler returned for a new peer means refusal. In the second round the peer is
        // accepted and the exception comes from the handler itself; the caller must see the same
        // error in both. The listener goes at the end of the round, which frees the path for the
        // next.
        XPCListener listener(path, [refuse](const auto&) {
            if (refuse) return XPCPeerConnection::MessageHandler();
            return XPCPeerConnection::MessageHandler([](XPCMessage) { throw std::runtime_error("handler"); });
        });
        listener.start();
        XPCConnection connection(path);
        try {
            // The caller is waiting for a reply here, so the end of the connection has to wake it
            // with an error rather than leave it blocked.
            connection.sendMessageWithReplySync({});
            ADD_FAILURE() << "a reply came";
        } catch (const XPCError& error) {
            EXPECT_EQ(error.kind(), XPCError::Kind::connectionInterrupted) << refuse;
        }
    }
}

// A handler that blocks (a code-signature check, say) holds up neither the other messages of
// its connection nor any other client.
TEST_F(XPCListenerTest, ABlockedHandlerStallsNoOtherMessage)
{
    std::promise<void> release;
    // Shared, because the future is copied into the handler and several threads may wait on it; a
    // plain future cannot be copied.
    const std::shared_future<void> released = release.get_future().share();
    XPCListener listener(path, [released](const auto&) {
        return XPCPeerConnection::MessageHandler([released](XPCMessage message) {
            if (message.dictionary().data("bloquear")) released.wait();
            auto reply = message.createReply();
            // Echoing the request lets the caller check that it got the reply to its own message
            // and not another's.
            reply->dictionary = message.dictionary();
            message.remoteConnection()->send(*reply);
        });
    });
    listener.start();

    XPCConnection slowCaller(path);
    // The call blocks until its reply comes, so it needs a thread of its own.
    auto blocked = std::async(std::launch::async, [&] {
        return slowCaller.sendMessageWithReplySync(dictionaryOf({{"bloquear", ""}}));
    });
    XPCConnection otherCaller(path);
    EXPECT_EQ(otherCaller.sendMessageWithReplySync(dictionaryOf({{"n", "1"}})), dictionaryOf({{"n", "1"}}));
    // Travels on the same connection as the blocked request and is answered before it, so replies
    // need not come in the order of the requests.
    EXPECT_EQ(slowCaller.sendMessageWithReplySync(dictionaryOf({{"n", "2"}})), dictionaryOf({{"n", "2"}}));
    EXPECT_EQ(blocked.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    // Has to be reached on every path: blocked is destroyed before the promise, and its destructor
    // waits for a call that waits for this release. That is why the checks above are EXPECT and
    // not ASSERT, which would return early.
    release.set_value();
    EXPECT_EQ(blocked.get(), dictionaryOf({{"bloquear", ""}}));
}

// A handler that hands its message on to work of its own, with the message's token, keeps
// the message running after it returns: the connection reads no more than the bound allows
// until the tokens go. Every connection knows the process that opened it.
TEST_F(XPCListenerTest, AMessageRunsWhileItsTokenIsHeld)
{
    std::mutex heldMutex;
    std::vector<std::shared_ptr<const void>> held;
    std::optional<XPCCredentials> opener;
    XPCListener listener(path, [&](const std::shared_ptr<XPCPeerConnection>& peer) {
        // Set while the peer is being accepted, before its message handler exists, so it is in
        // place once messages from that connection have been counted.
        opener = peer->connectingProcess();
        return XPCPeerConnection::MessageHandler([&](XPCMessage message) {
            std::lock_guard lock(heldMutex);
            // The message itself goes when the handler returns; the stored token is what keeps it
            // counted as running.
            held.push_back(message.inFlight());
        });
    });
    listener.start();
    const int client = connectRaw(path);
    ASSERT_GE(client, 0);
    std::string frames;
    for (std::uint64_t id = 1; id <= 100; ++id) frames += XPCFrame::encode(XPCFrame::Kind::message, id, {});
    ASSERT_EQ(::send(client, frames.data(), frames.size(), MSG_NOSIGNAL), static_cast<ssize_t>(frames.size()));
    const auto heldCount = [&] {
        std::lock_guard lock(heldMutex);
        return held.size();
    };
    // Waits up to 3000 × 5 ms = 15 seconds for the count, then a little longer. Without that last
    // pause, a listener that exceeds its bound could pass by being checked too early.
    const auto settle = [&](std::size_t count) {
        for (int attempt = 0; attempt < 3000 && heldCount() < count; ++attempt)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::this_thread::sleep_for(std::chrono::milliseconds(100)); // room for any message too many
    };

    settle(XPCPeerConnection::maxRunningMessages);
    EXPECT_EQ(heldCount(), XPCPeerConnection::maxRunningMessages);
    {
        std::lock_guard lock(heldMutex);
        held.clear();
    }
    // The frames left unread arrive now, and they must fit in one round, so the test needs a bound
    // from 50 to 100. A bound of 64, for example, would give 64 and then 36.
    settle(100 - XPCPeerConnection::maxRunningMessages);
    EXPECT_EQ(heldCount(), 100 - XPCPeerConnection::maxRunningMessages);

    ASSERT_TRUE(opener);
    EXPECT_EQ(opener->pid(), std::optional<pid_t>(::getpid()));
    // The kernel records the effective user and group of a Unix socket's peer, hence geteuid and
    // getegid.
    EXPECT_EQ(opener->uid(), ::geteuid());
    EXPECT_EQ(opener->gid(), ::getegid());
    ::close(client);
    // The vector outlives the listener, so the tokens are dropped here, before the listener's
    // destructor runs.
    std::lock_guard lock(heldMutex);
    held.clear();
}

// One user holds at most so many connections open; the excess ones are closed as soon as
// they are accepted, with one log line for the lot, and a connection closed makes room.
TEST_F(XPCListenerTest, OneUserHoldsAtMostTheConfiguredConnections)
{
    std::mutex linesMutex;
    std::vector<std::string> lines;
    Logger logger("prueba", "XPCListener");
    logger.setSink([&](std::string_view line) {
        std::lock_guard lock(linesMutex);
        lines.emplace_back(line);
    });
    const auto echo = [](const auto&) {
        return XPCPeerConnection::MessageHandler([](XPCMessage message) {
            if (auto reply = message.createReply()) message.remoteConnection()->send(*reply);
        });
    };
    XPCListener listener(path, echo, XPCListener::Configuration{.maxConnectionsPerUser = 3}, logger);
    listener.start();
    // Whether a request on `fd` is answered (false when the listener closes it instead).
    const auto answered = [](int fd) {
        const std::string request = XPCFrame::encode(XPCFrame::Kind::request, 7, {});
        // The listener may have closed the socket already; MSG_NOSIGNAL then turns the SIGPIPE
        // that would kill the test into a plain error.
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
            return false;
        return !closedByPeer(fd);
    };

    std::vector<int> held;
    // Getting an answer on one connection before opening the next makes sure that it was accepted
    // and counts towards the three.
    for (int i = 0; i < 3; ++i) {
        held.push_back(connectRaw(path));
        EXPECT_TRUE(answered(held.back())) << i;
    }
    for (int i = 0; i < 3; ++i) {
        const int excess = connectRaw(path);
        EXPECT_TRUE(closedByPeer(excess)) << i;
        ::close(excess);
    }
    {
        std::lock_guard lock(linesMutex);
        // Three refusals, one line. ASSERT, because the checks below read lines[0].
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find("uid=" + std::to_string(::getuid())), std::string::npos) << lines[0];
        EXPECT_NE(lines[0].find("maximo=3"), std::string::npos) << lines[0];
        EXPECT_NE(lines[0].find("conexión XPC rechazada"), std::string::npos) << lines[0];
    }

    // Room again once the listener has seen one of them go.
    ::close(held.back());
    held.pop_back();
    bool served = false;
    // The listener learns of the close in its own time, and until then new connections are still
    // refused; hence up to 3000 tries, 20 ms apart.
    for (int attempt = 0; attempt < 3000 && !served; ++attempt) {
        const int fd = connectRaw(path);
        served = answered(fd);
        ::close(fd);
        if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(served);
    for (const int fd : held) ::close(fd);
}

TEST(XPCEndpoint, NamesWithoutASlashLiveInTheSystemFolder)
{
    EXPECT_EQ(XPCEndpoint::socketPath("net.kelvandor.mirvalo.daemon"), "/run/mirvalo/xpc/net.kelvandor.mirvalo.daemon");
    // One slash is enough for the name to be taken as a path, relative or not, and returned as it
    // is.
    EXPECT_EQ(XPCEndpoint::socketPath("relative/name"), "relative/name");
}

TEST(XPCEndpoint, TheFolderIsMadeWithMode0755AndRefusedWhenOthersMayWrite)
{
    TemporaryFolder folder;
    const std::string nested = folder / "a/b";
    // Under this mask a plain mkdir with 0755 would give 0700, so the checks below pass only if
    // the mode is set regardless of the mask. The mask belongs to the whole process and is put
    // back right after the call.
    const mode_t previous = ::umask(077);
    XPCEndpoint::prepareFolder(nested);
    ::umask(previous);
    EXPECT_EQ(modeOf(folder / "a"), 0755u);
    EXPECT_EQ(modeOf(nested), 0755u);
    XPCEndpoint::prepareFolder(nested); // an existing sound folder is fine

    ::chmod(nested.c_str(), 0775);
    EXPECT_THROW(XPCEndpoint::prepareFolder(nested), XPCError);
    ::chmod(nested.c_str(), 0755);
    std::filesystem::create_directory_symlink(nested, folder / "link");
    // The link's target has mode 0755 again and would be accepted by its own name, so it is the
    // link that is refused.
    EXPECT_THROW(XPCEndpoint::prepareFolder(folder / "link"), XPCError);
}

} // namespace
} // namespace mirvalo
