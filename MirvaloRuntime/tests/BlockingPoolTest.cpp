#include "MirvaloRuntime/BlockingPool.h"

#include "tests/support/LoopFixture.h"
#include "MirvaloRuntime/SerialObject.h"
#include "MirvaloRuntime/Task.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace mirvalo {
namespace {

class BlockingPoolTest : public testsupport::LoopFixture {};

TEST_F(BlockingPoolTest, GivesTheValueOrRethrowsTheFailure)
{
    BlockingPool pool(2);
    run([&]() -> Awaitable<void> {
        EXPECT_EQ(co_await pool.run([] { return std::string("hecho"); }), "hecho");
        bool ran = false;
        auto mark = [&ran] { ran = true; };
        co_await pool.run(mark);
        EXPECT_TRUE(ran);
        try {
            co_await pool.run([]() -> int { throw std::runtime_error("roto"); });
            ADD_FAILURE() << "the failure was not rethrown";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "roto");
        }
    }());
}

// A blocked call holds neither the caller's strand nor more threads than the pool has: while
// every thread blocks, the caller's strand runs other work, and the calls beyond the
// threads wait their turn.
TEST_F(BlockingPoolTest, BlockedCallsHoldNoStrandAndNoMoreThanThePoolsThreads)
{
    constexpr unsigned threads = 2;
    constexpr int calls = 12;
    BlockingPool pool(threads);
    std::mutex mutex;
    std::condition_variable changed;
    bool released = false;
    int running = 0;
    int mostAtOnce = 0;
    auto blocker = [&] {
        std::unique_lock lock(mutex);
        mostAtOnce = std::max(mostAtOnce, ++running);
        changed.notify_all();
        changed.wait(lock, [&] { return released; });
        --running;
    };

    const Strand strand = makeStrand(loop.executor());
    std::vector<Task<void>> tasks;
    for (int index = 0; index < calls; ++index) {
        tasks.push_back(spawn(strand, pool.run(blocker)));
    }
    // The pool's threads are all taken; the strand still runs.
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return running == static_cast<int>(threads); });
    }
    const bool strandFree = run([&]() -> Awaitable<bool> {
        co_return co_await runOn(strand, []() -> Awaitable<bool> { co_return true; }());
    }());
    EXPECT_TRUE(strandFree);
    {
        std::lock_guard lock(mutex);
        released = true;
    }
    changed.notify_all();
    run([&]() -> Awaitable<void> {
        for (auto& task : tasks) co_await task.wait();
    }());
    EXPECT_EQ(mostAtOnce, static_cast<int>(threads));
    EXPECT_EQ(running, 0);
}

} // namespace
} // namespace mirvalo
