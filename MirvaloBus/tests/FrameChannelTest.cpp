/*
 * Exercises FrameChannel over real Unix sockets: framing in both directions, the limit on inbound
 * frames, the pausing of reads, the write backlog and closing. The fixture sets up either two
 * channels facing each other or one channel facing a bare descriptor, into which a test writes
 * hand-built bytes, cut-off or oversized ones included. Frames come back through the stream that
 * inbound() returns, and run() drives each test coroutine to its end on the fixture's loop. A
 * stream gives its frames in order and then ends with an empty optional or with an exception that
 * tells why.
 */
#include "MirvaloBus/FrameChannel.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "BusTestSupport.h"
#include "RawFrames.h"
#include "MirvaloBus/FrameByteEncoder.h"
#include "MirvaloBus/SocketError.h"
#include "MirvaloBus/UDSListener.h"

namespace mirvalo {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

class FrameChannelTest : public testing::LoopTest {
protected:
    // Two channels over the ends of one socket pair.
    std::pair<std::shared_ptr<FrameChannel>, std::shared_ptr<FrameChannel>> channelPair(
        std::uint64_t maxFrameLength = Framing::defaultMaxFrameLength)
    {
        int ends[2];
        // EXPECT and not ASSERT: a failing ASSERT returns without a value, which a function that
        // has to return a pair cannot do.
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        return {FrameChannel::adopt(SocketDescriptor(ends[0]), loop.executor(), maxFrameLength),
            FrameChannel::adopt(SocketDescriptor(ends[1]), loop.executor(), maxFrameLength)};
    }

    // One channel and the raw descriptor of its peer.
    std::pair<std::shared_ptr<FrameChannel>, SocketDescriptor> channelAndRawPeer(std::uint64_t maxFrameLength)
    {
        int ends[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        // The second descriptor stays with the test. Resetting it closes that end, which the
        // channel then sees as the end of its input.
        return {FrameChannel::adopt(SocketDescriptor(ends[0]), loop.executor(), maxFrameLength),
            SocketDescriptor(ends[1])};
    }
};

// Every byte of `bytes` to the raw peer `fd`.
void writeAll(int fd, std::string_view bytes)
{
    // A failed ASSERT leaves only this helper; the calling test carries on.
    ASSERT_TRUE(rawframes::writeAll(fd, bytes)) << std::strerror(errno);
}

using rawframes::framed;

// The byte at each index is (index * 7 + seed) modulo 256, so size 3 with seed 3 gives 3, 10, 17.
// The pattern repeats only every 256 bytes and a different small seed shifts it, so lost, swapped
// or foreign bytes show up in a comparison.
std::string patterned(std::size_t size, int seed)
{
    std::string bytes(size, '\0');
    for (std::size_t index = 0; index < size; ++index) {
        bytes[index] = static_cast<char>(index * 7 + seed);
    }
    return bytes;
}

TEST_F(FrameChannelTest, FramesCrossASocketPairInBothDirections)
{
    auto [left, right] = channelPair();
    auto fromLeft = right->inbound();
    auto fromRight = left->inbound();
    // Large enough that the socket cannot take them in one write.
    const std::string big = patterned(6 * 1024 * 1024, 3);
    // The coroutine reads its captures out of the lambda object, which lives only until the end of
    // this statement. That is enough because run() returns after the coroutine has finished.
    run([&, left = left, right = right]() -> Awaitable<void> {
        co_await left->write("uno");
        co_await left->write("");
        co_await right->write("dos");
        co_await left->write(big);
        co_await left->write("tras el grande");
        // No frame has been taken yet at this point. Four wait in one direction and two in the
        // other, fewer than the ten at which a channel stops reading, so both large writes can
        // drain into the opposite channel.
        co_await right->write(big);
        EXPECT_EQ(co_await fromLeft.next(), "uno");
        // An empty frame is a present but empty string, distinct from the empty optional that
        // marks the end of the stream.
        EXPECT_EQ(co_await fromLeft.next(), "");
        EXPECT_EQ(co_await fromRight.next(), "dos");
        auto received = co_await fromLeft.next();
        // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of 6 MiB.
        EXPECT_TRUE(received && *received == big);
        EXPECT_EQ(co_await fromLeft.next(), "tras el grande");
        received = co_await fromRight.next();
        EXPECT_TRUE(received && *received == big);
    }());

    left->close();
    run([&]() -> Awaitable<void> {
        EXPECT_EQ(co_await fromRight.next(), std::nullopt); // closing ends the own stream
        EXPECT_EQ(co_await fromLeft.next(), std::nullopt);  // and the peer's
    }());
}

TEST_F(FrameChannelTest, ConcurrentWritersNeverInterleaveTheirFrames)
{
    auto [left, right] = channelPair();
    auto inbound = right->inbound();
    constexpr int writers = 8;
    constexpr int perWriter = 200;
    std::vector<std::thread> threads;
    for (int writer = 0; writer < writers; ++writer) {
        threads.emplace_back([&, writer, left = left] {
            run([&]() -> Awaitable<void> {
                for (int index = 0; index < perWriter; ++index) {
                    // The writer's number goes in front of a payload that grows from 1000 to 10950
                    // bytes. The pattern itself may contain a colon, but the first colon in the
                    // frame is still the separator because the prefix is a number.
                    co_await left->write(std::to_string(writer) + ":" + patterned(1000 + index * 50, writer));
                }
            }());
        });
    }
    std::vector<int> seen(writers, 0);
    // Reading has to run while the threads write and before they are joined: the 1600 frames add
    // up to more than 9 MB, and writers wait once the backlog is too large.
    run([&]() -> Awaitable<void> {
        for (int count = 0; count < writers * perWriter; ++count) {
            auto frame = co_await inbound.next();
            if (!frame) {
                ADD_FAILURE() << "the stream ended early";
                co_return;
            }
            const int writer = std::stoi(frame->substr(0, frame->find(':')));
            // Order is promised per writer only. The count of frames seen from a writer gives the
            // index its next frame must have, and with it the expected length and pattern, however
            // the writers' turns mix.
            const int index = seen[writer]++;
            EXPECT_EQ(frame->substr(frame->find(':') + 1), patterned(1000 + index * 50, writer));
        }
    }());
    for (auto& thread : threads) {
        thread.join();
    }
}

TEST_F(FrameChannelTest, OversizedInboundFrameEndsTheStreamWithTheFramingError)
{
    auto [channel, peer] = channelAndRawPeer(64);
    auto inbound = channel->inbound();
    writeAll(peer.get(), framed("bien"));
    // The header alone announces 65 bytes against a limit of 64. No payload follows, so the
    // refusal has to come from the length field, and only after the valid frame before it has been
    // delivered.
    const auto head = FrameByteEncoder::header(65);
    writeAll(peer.get(), std::string_view(head.data(), head.size()));
    run([&]() -> Awaitable<void> {
        EXPECT_EQ(co_await inbound.next(), "bien");
        try {
            co_await inbound.next();
            ADD_FAILURE() << "the oversized frame was not refused";
        } catch (const FramingError& error) {
            EXPECT_EQ(error, FramingError::frameTooLarge(65, 64));
        }
    }());
}

TEST_F(FrameChannelTest, EndOfInputDeliversWholeFramesAndDropsTheIncompleteTail)
{
    auto [channel, peer] = channelAndRawPeer(1024);
    auto inbound = channel->inbound();
    // The framed word takes 4 + 7 = 11 bytes; the first 6 are the whole header and two payload
    // bytes. The tail is dropped silently: the stream ends normally, without an error.
    const std::string half = framed("segundo").substr(0, 6);
    writeAll(peer.get(), framed("primero") + half);
    peer.reset();
    run([&]() -> Awaitable<void> {
        EXPECT_EQ(co_await inbound.next(), "primero");
        EXPECT_EQ(co_await inbound.next(), std::nullopt);
    }());
}

TEST_F(FrameChannelTest, ReadingPausesAtTenWaitingFramesAndResumesBelowTwo)
{
    auto [channel, peer] = channelAndRawPeer(1024);
    auto inbound = channel->inbound();
    constexpr int total = 40;
    std::string bytes;
    for (int index = 0; index < total; ++index) {
        bytes += framed("frame " + std::to_string(index));
    }
    writeAll(peer.get(), bytes);

    ASSERT_TRUE(eventually([&] { return channel->isReadingPaused(); }));
    // Ten is exact although all 40 frames were written at once: bytes already read from the socket
    // stay undecoded while the stream is full.
    EXPECT_EQ(inbound.buffered(), 10u);

    auto take = [&](int count, int first) {
        run([&]() -> Awaitable<void> {
            for (int index = first; index < first + count; ++index) {
                EXPECT_EQ(co_await inbound.next(), "frame " + std::to_string(index));
            }
        }());
    };
    take(8, 0); // two wait: still paused, nothing more decoded
    EXPECT_TRUE(channel->isReadingPaused());
    EXPECT_EQ(inbound.buffered(), 2u);

    take(1, 8); // one waits, below the low mark: reading goes on up to ten again
    ASSERT_TRUE(eventually([&] { return inbound.buffered() == 10u; }));
    EXPECT_TRUE(channel->isReadingPaused());

    // Takes the remaining 31 frames, 9 to 39. The channel has to pause and resume several times on
    // the way, and the index check shows that no frame is lost or repeated in doing so.
    take(total - 9, 9);
    EXPECT_EQ(inbound.buffered(), 0u);
}

TEST_F(FrameChannelTest, WritesFailOnceClosedAndThePeerSeesTheEnd)
{
    auto [left, right] = channelPair();
    auto fromLeft = right->inbound();
    left->close();
    // The second close must be harmless.
    left->close();
    EXPECT_TRUE(left->isClosed());
    run([&, left = left]() -> Awaitable<void> {
        try {
            co_await left->write("tarde");
            ADD_FAILURE() << "a write after the close was taken";
        } catch (const SocketError& error) {
            EXPECT_EQ(error, SocketError::closed());
            EXPECT_EQ(error.description(), "conexión cerrada");
        }
        EXPECT_EQ(co_await fromLeft.next(), std::nullopt);
    }());
}

// The right channel stays open but its inbound() is never called, so nothing drains the socket.
// The writing loop has no exit of its own: only the exception caused by the close ends it, and the
// join below would hang if a waiting writer were not woken.
TEST_F(FrameChannelTest, AWriterWaitingForTheBacklogFailsWhenTheChannelCloses)
{
    auto [left, right] = channelPair();
    // Nobody reads the right end: the socket fills and the left side's backlog grows.
    const std::string chunk = patterned(512 * 1024, 1);
    std::atomic<bool> failedWithClosed{false};
    std::thread writer([&, left = left] {
        run([&]() -> Awaitable<void> {
            try {
                for (;;) {
                    co_await left->write(chunk);
                }
            } catch (const SocketError& error) {
                failedWithClosed = error.kind() == SocketError::Kind::closed;
            }
        }());
    });
    // Once the backlog is over its mark, a write that must not wait is refused.
    std::string probe = "sonda";
    // Probes accepted before the mark is reached simply join the backlog that nobody reads; the
    // first refusal shows that the writer is held up as well.
    EXPECT_TRUE(eventually([&] { return !left->tryWrite(probe); }));
    left->close();
    writer.join();
    EXPECT_TRUE(failedWithClosed);
}

TEST_F(FrameChannelTest, ConnectReachesAListenerAndReportsFailuresWithErrno)
{
    testing::TemporaryFolder folder = testing::socketFolder();
    const std::string path = folder.file("bus.sock");
    try {
        FrameChannel::connect(path, loop.executor());
        ADD_FAILURE() << "connected without a listener";
    } catch (const SocketError& error) {
        EXPECT_EQ(error.description(), "connect falló: errno 2 (No such file or directory)");
    }
    // The last component alone has 104 characters. With the folder in front, the path exceeds the
    // 108 bytes that a Unix socket address holds on Linux, and the failure is reported as its own
    // kind and not as an errno.
    const std::string tooLong = folder.path().string() + "/" + std::string(104, 'x');
    try {
        FrameChannel::connect(tooLong, loop.executor());
        ADD_FAILURE() << "connected to an over-long path";
    } catch (const SocketError& error) {
        EXPECT_EQ(error, SocketError::pathTooLong(tooLong));
    }

    UDSListener listener(path, testing::LogCapture().logger());
    auto connections = listener.connections();
    auto client = FrameChannel::connect(path, loop.executor());
    run([&]() -> Awaitable<void> {
        auto accepted = co_await connections.next();
        EXPECT_TRUE(accepted.has_value());
        if (!accepted) {
            co_return;
        }
        // The accepted descriptor is moved into the server's channel, so the accepted connection
        // no longer owns it.
        auto server = FrameChannel::adopt(std::move(accepted->fd), loop.executor());
        auto fromClient = server->inbound();
        co_await client->write("hola");
        EXPECT_EQ(co_await fromClient.next(), "hola");
        server->close();
    }());
}

} // namespace
} // namespace mirvalo
