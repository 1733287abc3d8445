#include "MirvaloRuntime/EventLoop.h"

#include "MirvaloRuntime/BlockingPool.h"
#include "MirvaloRuntime/Sleep.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/system_executor.hpp>

#include <chrono>
#include <future>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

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

// The thread a task runs on before and after a wait.
Awaitable<std::pair<std::thread::id, std::thread::id>> threadsAroundAWait()
{
    const auto before = std::this_thread::get_id();
    co_await sleepFor(std::chrono::milliseconds(1));
    co_return std::pair{before, std::this_thread::get_id()};
}

TEST(EventLoopTest, LoopsAreHandedOutInTurnAndEachKeepsItsWorkOnOneThread)
{
    EventLoop loops(3);
    EXPECT_EQ(loops.threadCount(), 3u);
    loops.start();
    std::vector<std::thread::id> threads;
    for (int turn = 0; turn < 6; ++turn) {
        // Several tasks on one loop at once, each on its own strand.
        std::vector<std::future<std::pair<std::thread::id, std::thread::id>>> tasks;
        const Executor executor = loops.executor();
        for (int task = 0; task < 4; ++task) {
            tasks.push_back(boost::asio::co_spawn(makeStrand(executor), threadsAroundAWait(), boost::asio::use_future));
        }
        std::set<std::thread::id> seen;
        for (auto& task : tasks) {
            auto [before, after] = task.get();
            seen.insert(before);
            seen.insert(after);
        }
        ASSERT_EQ(seen.size(), 1u) << "the work of one loop ran on more than one thread";
        threads.push_back(*seen.begin());
    }
    EXPECT_EQ(std::set<std::thread::id>(threads.begin(), threads.begin() + 3).size(), 3u);
    EXPECT_EQ(std::vector(threads.begin(), threads.begin() + 3), std::vector(threads.begin() + 3, threads.end()));
}

TEST(EventLoopTest, StrandsComeOnlyFromAnIoContext)
{
    EventLoop loop(1);
    Strand strand = makeStrand(loop.executor());
    EXPECT_NO_THROW(makeStrand(Executor(strand)));
    EXPECT_THROW(makeStrand(Executor(boost::asio::system_executor())), std::invalid_argument);
}

// Work left undone on one loop may hold an object that lives on another, and the loops go one after the other:
// no loop's services may be gone while another loop still drops its work.
TEST(EventLoopTest, WorkLeftOnOneLoopMayHoldAnObjectOfAnother)
{
    auto loops = std::make_unique<EventLoop>(2);
    auto onFirst = std::make_shared<Strand>(makeStrand(loops->executor()));
    auto holding = [](std::shared_ptr<Strand> held) -> Awaitable<void> { co_return; };
    // Never started: the task waits in the second loop's queue, holding the only copy of the strand.
    boost::asio::co_spawn(loops->executor(), holding(std::move(onFirst)), boost::asio::detached);
    loops.reset(); // under the sanitizers, a strand released into a loop already gone is a use after free
}

// A blocking call that ends after its loops were told to go resumes its caller on a strand of theirs: the loops
// wait for it, so the resumption meets their services still there.
TEST(EventLoopTest, ABlockingCallThatEndsWhileTheLoopsGoFindsThemStillThere)
{
    auto loops = std::make_unique<EventLoop>(1);
    loops->start();
    std::promise<void> started;
    auto caller = [](std::promise<void>* started) -> Awaitable<void> {
        co_await runBlocking([started] {
            started->set_value();
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        });
    };
    boost::asio::co_spawn(makeStrand(loops->executor()), caller(&started), boost::asio::detached);
    started.get_future().wait();
    loops.reset(); // under the sanitizers, a resumption posted to a strand whose service is gone is a use after free
    std::this_thread::sleep_for(std::chrono::milliseconds(500)); // the call ends meanwhile
}

} // namespace
} // namespace mirvalo
