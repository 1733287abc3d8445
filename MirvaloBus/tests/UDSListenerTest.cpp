/*
 * Exercises a Unix-domain listener over real sockets in a temporary folder, with the test process
 * playing both server and clients. The usual path is to build a listener, take its stream from
 * connections(), connect with connectTo(), and await next() inside a coroutine handed to run().
 * Accept errors that are hard to provoke are injected through the constructor's third argument,
 * which replaces the system call. The remaining checks look at what is left outside the listener:
 * the socket file, the client's end of the connection, the log and the process's thread names.
 */
#include "MirvaloBus/UDSListener.h"

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <deque>
#include <fstream>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "BusTestSupport.h"
#include "MirvaloBus/SocketDescriptor.h"

namespace mirvalo {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::LogCapture;
using testing::socketFolder;
using testing::TemporaryFolder;

// GoogleTest builds a new fixture for each test, so tests can reuse a name such as bus.sock.
// Listeners declared in a test body are destroyed before the folder and the log they use.
class UDSListenerTest : public testing::LoopTest {
protected:
    TemporaryFolder folder = socketFolder();
    LogCapture log;
};

// Gives a blocking client socket. The path must fit in sun_path with its terminator, which the
// zeroed struct supplies. A failed connect is recorded without stopping the test, and the
// unconnected descriptor is still returned.
SocketDescriptor connectTo(const std::string& path)
{
    SocketDescriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    // A Unix stream connect succeeds as soon as the connection is queued, so callers need not have
    // anyone accepting yet.
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ADD_FAILURE() << "connect: " << std::strerror(errno);
    }
    return fd;
}

bool isCloseOnExec(int fd)
{
    return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
}

// The names of this process's threads.
std::vector<std::string> threadNames()
{
    std::vector<std::string> names;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        names.push_back(name);
    }
    return names;
}

// symlink_status does not follow links, so a link whose target is gone still counts as present.
bool exists(const std::string& path)
{
    return std::filesystem::exists(std::filesystem::symlink_status(path));
}

// Reads until the peer closes; true when it did so within the bound.
bool seesEndOfInput(int fd)
{
    // Without this limit of 20 seconds, a connection left open by the listener would block recv
    // forever.
    timeval bound{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    char byte;
    // Zero means the peer closed. A byte received gives 1, and an expired wait or an error gives
    // -1, so both count as false.
    return ::recv(fd, &byte, 1, 0) == 0;
}

TEST_F(UDSListenerTest, PathOfUpTo103BytesOpensAndOf104IsRefusedBeforeAnythingIsCreated)
{
    // Pads the folder's path to exactly `length` bytes: with 30 bytes including the slash, 103
    // takes 73 more. The folder must not be longer than `length`, because the subtraction is
    // unsigned.
    auto pathOfLength = [&](std::size_t length) {
        std::string path = folder.path().string() + "/";
        path.append(length - path.size(), 's');
        return path;
    };
    const std::string fits = pathOfLength(103);
    UDSListener listener(fits, log.logger());
    EXPECT_TRUE(exists(fits));

    // On Linux sun_path has room for 108 bytes, so 104 would still fit there; the limit tested is
    // the listener's own.
    const std::string tooLong = pathOfLength(104);
    try {
        UDSListener refused(tooLong, log.logger());
        ADD_FAILURE() << "a path of 104 bytes opened";
    } catch (const UDSListener::ListenerError& error) {
        EXPECT_EQ(error.kind(), SocketError::Kind::pathTooLong);
        EXPECT_EQ(error.description(), "ruta de socket demasiado larga para sockaddr_un: " + tooLong);
    }
    EXPECT_FALSE(exists(tooLong));
}

TEST_F(UDSListenerTest, SystemCallFailuresCarryTheLinuxErrnoAndText)
{
    // A folder that does not exist: bind fails with ENOENT, and nothing is left behind.
    const std::string path = folder.file("missing/bus.sock");
    // The parent folder is what is missing, so creating the socket works and bind is the first
    // call that can fail.
    try {
        UDSListener listener(path, log.logger());
        ADD_FAILURE() << "bound in a missing folder";
    } catch (const UDSListener::ListenerError& error) {
        EXPECT_EQ(error.kind(), SocketError::Kind::syscallFailed);
        EXPECT_EQ(error.subject(), "bind");
        EXPECT_EQ(error.description(), "bind falló: errno 2 (No such file or directory)");
    }
    // Builds the error directly, without a failing call, to pin the number and text that Linux
    // gives this errno.
    EXPECT_EQ(SocketError::syscallFailed("bind", EADDRINUSE).description(),
        "bind falló: errno 98 (Address already in use)");
}

TEST_F(UDSListenerTest, AcceptsConnectionsWithThePeersCredentialsAllCloseOnExec)
{
    const std::string path = folder.file("bus.sock");
    UDSListener listener(path, log.logger());
    EXPECT_TRUE(isCloseOnExec(listener.fd()));
    auto connections = listener.connections();

    // Both clients are queued before the first next(), so the loop below has exactly two
    // connections to take.
    SocketDescriptor first = connectTo(path);
    SocketDescriptor second = connectTo(path);
    // The closure is a temporary that lives until this statement ends. The coroutine reads its
    // captures through it, so it has to finish inside run().
    run([&]() -> Awaitable<void> {
        for (int index = 0; index < 2; ++index) {
            auto accepted = co_await connections.next();
            EXPECT_TRUE(accepted.has_value());
            // The ASSERT macros use a plain return, which a coroutine may not contain; hence an
            // EXPECT followed by co_return.
            if (!accepted) {
                co_return;
            }
            EXPECT_TRUE(accepted->fd);
            EXPECT_TRUE(isCloseOnExec(accepted->fd.get()));
            // Client and server are one process, so the peer is this process itself. The extra
            // parentheses keep the comma inside the braces from splitting the macro's arguments.
            EXPECT_EQ(accepted->credentials, (PeerCredentials{::geteuid(), ::getpid()}));
        }
    }());
    // The thread named itself before it accepted anything.
    const auto names = threadNames();
    // The name is 15 characters long, the most that Linux keeps for a thread.
    EXPECT_NE(std::find(names.begin(), names.end(), "mirvalo-bus-acc"), names.end());
}

// Five hundred clients arriving at once, before the accept thread takes any: none is refused (a non-blocking
// connect fails at once with EAGAIN while the queue is full).
TEST_F(UDSListenerTest, HundredsOfClientsArrivingAtOnceAreAllQueued)
{
    const std::string path = folder.file("bus.sock");
    UDSListener listener(path, log.logger());
    // Holds every client open until the end, so that all 500 are pending together.
    std::vector<SocketDescriptor> clients;
    int refused = 0;
    for (int index = 0; index < 500; ++index) {
        SocketDescriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.data(), path.size());
        // A non-blocking Unix connect either succeeds or fails at once, so the count is final when
        // the loop ends. The kernel caps a listen backlog at net.core.somaxconn, so the result
        // depends on that host setting too.
        if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) ++refused;
        clients.push_back(std::move(fd));
    }
    EXPECT_EQ(refused, 0);
}

TEST_F(UDSListenerTest, LeftoverFileIsReplacedAndAListenerRemovesOnlyItsOwnFile)
{
    const std::string path = folder.file("bus.sock");
    {
        // bind fails with EADDRINUSE on any existing path, even an ordinary file, so the listener
        // can only open if it clears this one away.
        std::FILE* stale = std::fopen(path.c_str(), "w");
        ASSERT_NE(stale, nullptr);
        std::fclose(stale);
    }
    auto first = std::make_unique<UDSListener>(path, log.logger());
    UDSListener second(path, log.logger()); // takes the path over from the running one
    EXPECT_TRUE(exists(path));

    // The path now belongs to the second listener, so closing the first must leave it in place.
    first->shutdown();
    EXPECT_TRUE(exists(path)) << "the first listener removed the file of the second";
    auto connections = second.connections();
    SocketDescriptor client = connectTo(path);
    // With the first listener shut down, an accepted client shows that the path leads to the
    // second.
    run([&]() -> Awaitable<void> { EXPECT_TRUE((co_await connections.next()).has_value()); }());

    second.shutdown();
    EXPECT_FALSE(exists(path));
}

TEST_F(UDSListenerTest, ShutdownEndsABlockedAcceptFinishesTheStreamAndIsIdempotent)
{
    const std::string path = folder.file("bus.sock");
    UDSListener listener(path, log.logger());
    auto connections = listener.connections();
    SocketDescriptor client = connectTo(path);
    // Taking the only client leaves the accept thread with nothing pending.
    run([&]() -> Awaitable<void> { EXPECT_TRUE((co_await connections.next()).has_value()); }());

    // The accept thread is back in accept(); shutting down from another thread ends it.
    std::thread stopper([&] {
        // The pause lets the main thread reach next() and wait there, so the shutdown has to wake
        // a reader already waiting.
        std::this_thread::sleep_for(50ms);
        listener.shutdown();
    });
    run([&]() -> Awaitable<void> { EXPECT_FALSE((co_await connections.next()).has_value()); }());
    stopper.join();
    EXPECT_TRUE(listener.isClosed());
    EXPECT_FALSE(exists(path));

    listener.shutdown();
    EXPECT_FALSE(exists(path));
    // A stream requested after the shutdown must be finished from the start instead of waiting for
    // clients.
    auto late = listener.connections();
    run([&]() -> Awaitable<void> { EXPECT_FALSE((co_await late.next()).has_value()); }());
}

TEST_F(UDSListenerTest, AcceptedDescriptorsNeverTakenAreClosedWhenTheStreamEnds)
{
    const std::string path = folder.file("bus.sock");
    UDSListener listener(path, log.logger());
    // Held in an optional so that the reader can be destroyed while the listener keeps running.
    auto connections = std::make_optional(listener.connections());
    SocketDescriptor client = connectTo(path);
    // Waits until the descriptor is in the buffer; otherwise the reset could come before the
    // accept and test the later-connection case instead.
    ASSERT_TRUE(eventually([&] { return connections->buffered() == 1; }));

    connections.reset(); // the reader goes away with one connection still buffered
    EXPECT_TRUE(seesEndOfInput(client.get()));

    // Later connections are accepted and closed at once, not left open.
    SocketDescriptor later = connectTo(path);
    EXPECT_TRUE(seesEndOfInput(later.get()));
}

// An accept that fails as scripted before it accepts for real.
UDSListener::AcceptCall scriptedAccept(std::vector<int> failures, std::shared_ptr<std::atomic<int>> calls)
{
    // Shared ownership lets copies of the callable use up one script and one counter. With
    // {EMFILE, EMFILE}, calls one and two return -1 and the third really accepts. The script has
    // no lock, so calls must not overlap.
    auto script = std::make_shared<std::deque<int>>(failures.begin(), failures.end());
    return [script, calls](int fd) {
        calls->fetch_add(1);
        if (!script->empty()) {
            errno = script->front();
            script->pop_front();
            return -1;
        }
        return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    };
}

TEST_F(UDSListenerTest, TransientAcceptFailuresAreRetried)
{
    struct Case {
        int error;
        bool warns; // short of resources: a warning, then a pause of about 100 ms
    };
    const Case cases[] = {
        {EINTR, false},
        {ECONNABORTED, false},
        {EPROTO, false},
        {EMFILE, true},
        {ENFILE, true},
        {ENOBUFS, true},
        {ENOMEM, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::strerror(c.error));
        // A capture for each case keeps one error's warnings out of the next one's count.
        LogCapture capture;
        const std::string path = folder.file("retry.sock");
        auto calls = std::make_shared<std::atomic<int>>(0);
        UDSListener listener(path, capture.logger(), scriptedAccept({c.error, c.error}, calls));
        // Started before the stream is requested, so the measured time covers both pauses.
        const auto started = std::chrono::steady_clock::now();
        auto connections = listener.connections();
        SocketDescriptor client = connectTo(path);
        run([&]() -> Awaitable<void> {
            auto accepted = co_await connections.next();
            EXPECT_TRUE(accepted.has_value());
        }());
        EXPECT_GE(calls->load(), 3); // two failures, then the real accept (and perhaps the next one)
        const auto warnings = capture.matching({"warning", "accept falló: errno " + std::to_string(c.error)});
        if (c.warns) {
            EXPECT_EQ(warnings.size(), 2u);
            // Two pauses of about 100 ms make roughly 200 ms; 180 leaves some slack.
            EXPECT_GE(std::chrono::steady_clock::now() - started, 180ms);
        } else {
            EXPECT_TRUE(warnings.empty());
        }
    }
}

TEST_F(UDSListenerTest, OtherAcceptFailuresEndTheStream)
{
    for (int error : {EBADF, EINVAL, EOPNOTSUPP}) {
        SCOPED_TRACE(std::strerror(error));
        const std::string path = folder.file("fatal.sock");
        auto calls = std::make_shared<std::atomic<int>>(0);
        UDSListener listener(path, log.logger(), scriptedAccept({error}, calls));
        auto connections = listener.connections();
        run([&]() -> Awaitable<void> { EXPECT_FALSE((co_await connections.next()).has_value()); }());
        // The script holds a single failure, so a retry would show up as a second call.
        EXPECT_EQ(calls->load(), 1);
    }
}

TEST_F(UDSListenerTest, ShutdownDuringTheResourcePauseEndsItPromptly)
{
    const std::string path = folder.file("bus.sock");
    auto calls = std::make_shared<std::atomic<int>>(0);
    // Always short of descriptors: the thread keeps pausing until the listener closes.
    auto listener = std::make_unique<UDSListener>(path, log.logger(), [calls](int) {
        calls->fetch_add(1);
        errno = EMFILE;
        return -1;
    });
    auto connections = listener->connections();
    // One failed call means the thread has reached the retry path, so the shutdown meets it there
    // and not before its first accept.
    ASSERT_TRUE(eventually([&] { return calls->load() >= 1; }));
    listener->shutdown();
    run([&]() -> Awaitable<void> { EXPECT_FALSE((co_await connections.next()).has_value()); }());
}

TEST(PeerCredentialsTest, TextFormAndQuery)
{
    EXPECT_EQ((PeerCredentials{501, std::nullopt}.description()), "uid=501 pid=?");
    EXPECT_EQ((PeerCredentials{0, 42}.description()), "uid=0 pid=42");

    int pair[2];
    // Both ends were created here, so the peer's credentials are this process's own.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    SocketDescriptor a(pair[0]), b(pair[1]);
    EXPECT_EQ(PeerCredentials::query(a.get()), (PeerCredentials{::geteuid(), ::getpid()}));

    int pipeEnds[2];
    ASSERT_EQ(::pipe2(pipeEnds, O_CLOEXEC), 0);
    SocketDescriptor readEnd(pipeEnds[0]), writeEnd(pipeEnds[1]);
    // A pipe is a valid descriptor but not a socket, so it has no peer credentials and the query
    // comes back empty.
    EXPECT_EQ(PeerCredentials::query(readEnd.get()), std::nullopt);
}

} // namespace
} // namespace mirvalo
