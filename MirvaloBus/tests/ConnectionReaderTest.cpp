#include "MirvaloBus/ConnectionReader.h"

#include <atomic>

#include <sys/socket.h>

#include "BusTestSupport.h"
#include "RawFrames.h"

namespace mirvalo {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

constexpr int requests = 200;

// A peer that asks `requests` questions with large answers and reads none of them, then reads them all.
TEST(ConnectionReaderTest, APeerThatDoesNotReadItsAnswersIsNotReadEitherWhenPacedByThem)
{
    for (const auto pacing : {ConnectionReader::Pacing::free, ConnectionReader::Pacing::byAnswers}) {
        SCOPED_TRACE(pacing == ConnectionReader::Pacing::free ? "libre" : "al paso de las respuestas");
        EventLoop loop(1);
        loop.start();
        int ends[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        SocketDescriptor peer(ends[1]);
        auto channel = FrameChannel::adopt(SocketDescriptor(ends[0]), loop.executor());
        auto rpc = RPCConnection::make([channel](std::string payload) { return channel->write(std::move(payload)); },
            channel->strand(), [channel](std::string& payload) { return channel->tryWrite(payload); });
        auto handled = std::make_shared<std::atomic<int>>(0);
        rpc->setFallbackHandler([handled](std::optional<JSONValue>) -> Awaitable<JSONValue> {
            ++*handled;
            co_return JSONValue(std::string(64 * 1024, 'r'));
        });
        ConnectionReader::start(channel, rpc, [](std::exception_ptr) {}, pacing);

        std::string asked;
        for (int id = 1; id <= requests; ++id)
            asked += rawframes::framed(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"m"})");
        ASSERT_TRUE(rawframes::writeAll(peer.get(), asked));

        if (pacing == ConnectionReader::Pacing::free) {
            // Every question is taken, and its answer waits in memory.
            EXPECT_TRUE(eventually([&] { return *handled == requests; })) << *handled;
        } else {
            // Reading stops once the answers waiting to be written pass the mark (1 MiB, 16 of these).
            ASSERT_TRUE(eventually([&] { return channel->isReadingPaused(); }));
            EXPECT_LT(handled->load(), 40);
        }
        // Once the peer reads, every question is answered.
        int answers = 0;
        while (answers < requests) {
            const std::optional<std::string> frame = rawframes::readFrame(peer.get());
            ASSERT_TRUE(frame);
            ++answers;
        }
        EXPECT_EQ(*handled, requests);
        channel->close();
        rpc->closeConnection();
    }
}

} // namespace
} // namespace mirvalo
