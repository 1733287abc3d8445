#include "MirvaloRuntime/EventLoop.h"

#include "MirvaloRuntime/Sleep.h"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/system_executor.hpp>

#include <chrono>
#include <future>
#include <stdexcept>

namespace mirvalo {
namespace {

Awaitable<int> afterNap(int value)
{
    co_await sleepFor(std::chrono::milliseconds(1));
    co_return value;
}

Awaitable<void> fail()
{
    co_await sleepFor(std::chrono::milliseconds(0));
    throw std::runtime_error("roto");
}

TEST(EventLoopTest, RunsWorkToCompletionAndStopsFromAnyThread)
{
    EventLoop loop(2);
    EXPECT_EQ(loop.threadCount(), 2u);
    EXPECT_EQ(loop.runToCompletion(afterNap(5)), 5);
    EXPECT_THROW(loop.runToCompletion(fail()), std::runtime_error);

    // Stopping from one of the loop's own threads must not wait for itself.
    std::promise<void> stopped;
    boost::asio::post(loop.executor(), [&] {
        loop.stop();
        stopped.set_value();
    });
    EXPECT_EQ(stopped.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
    loop.stop();
    EXPECT_THROW(loop.runToCompletion(afterNap(1)), std::logic_error);
}

TEST(EventLoopTest, StrandsComeOnlyFromAnIoContext)
{
    EventLoop loop(1);
    Strand strand = makeStrand(loop.executor());
    EXPECT_NO_THROW(makeStrand(Executor(strand)));
    EXPECT_THROW(makeStrand(Executor(boost::asio::system_executor())), std::invalid_argument);
}

} // namespace
} // namespace mirvalo
