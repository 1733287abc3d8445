/*
 * Checks that the lock admits one holder at a time in the order of asking, that a cancelled waiter
 * leaves the line, and that moving a guard moves the duty to release. The contenders are tasks on
 * strands of their own. Each sets a OneShot just before it asks for the lock, and
 * startAndLetItQueue() uses that signal and a post to the same strand to return only once the task
 * is in line. Holders note their passage in a shared Record, which must outlive them.
 */
#include "MirvaloRuntime/AsyncLock.h"

#include "MirvaloRuntime/CancelledError.h"
#include "MirvaloRuntime/OneShot.h"
#include "MirvaloRuntime/Sleep.h"
#include "MirvaloRuntime/Task.h"
#include "tests/support/LoopFixture.h"

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <mutex>
#include <vector>

namespace mirvalo {
namespace {

using namespace std::chrono_literals;
class AsyncLockTest : public testsupport::LoopFixture {};

// Holders may run on different threads, so `order` is written under the mutex and the other two
// are atomic.
struct Record {
    std::mutex mutex;
    std::vector<int> order;
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
};

// Tells `asking` and asks for the lock in the same turn of its strand, then holds it across a few waits.
Awaitable<void> holdAcrossWaits(AsyncLock lock, int number, OneShot<> asking, Record& record)
{
    asking.setValue();
    const AsyncLock::Guard guard = co_await lock.lock();
    // fetch_add gives the count before this holder: 0 when it is alone, 1 when another is still
    // inside.
    if (record.inside.fetch_add(1) != 0) record.overlapped = true;
    {
        const std::lock_guard hold(record.mutex);
        record.order.push_back(number);
    }
    // Each wait frees the thread while the lock stays held, which gives another holder its chance
    // to overlap.
    for (int wait = 0; wait < 3; ++wait) {
        co_await sleepFor(1ms);
    }
    // Counts down before `guard` is destroyed, so the next holder cannot find this one still
    // counted.
    record.inside.fetch_sub(1);
}

// Starts `operation` on a strand of its own (the loops take turns) and returns once it waits in line.
template <class Operation>
Awaitable<Task<void>> startAndLetItQueue(EventLoop& loop, Operation operation)
{
    const OneShot<> asking;
    const Strand strand = makeStrand(loop.executor());
    Task<void> task = spawn(strand, operation(asking));
    co_await asking.wait();
    // Work posted to the strand after the task's turn runs once it is parked at lock().
    co_await boost::asio::post(strand, boost::asio::use_awaitable);
    co_return task;
}

TEST_F(AsyncLockTest, HoldersOnDifferentLoopsNeverOverlapAndGetTheLockInTheOrderOfAsking)
{
    Record record;
    run([&]() -> Awaitable<void> {
        AsyncLock lock;
        AsyncLock::Guard first = co_await lock.lock();
        std::vector<Task<void>> tasks;
        // One task is in line before the next one starts, which fixes the expected order 1 to 6.
        for (int number = 1; number <= 6; ++number) {
            tasks.push_back(co_await startAndLetItQueue(
                loop, [&, number](OneShot<> asking) { return holdAcrossWaits(lock, number, asking, record); }));
        }
        // The first guard has kept all six waiting; moving it into the block below releases the
        // lock at the closing brace.
        EXPECT_TRUE(lock.isHeld());
        { const AsyncLock::Guard released = std::move(first); }
        for (auto& task : tasks) {
            co_await task.wait();
        }
        EXPECT_FALSE(lock.isHeld());
    }());
    EXPECT_EQ(record.order, (std::vector<int>{1, 2, 3, 4, 5, 6}));
    EXPECT_FALSE(record.overlapped);
}

TEST_F(AsyncLockTest, ACancelledWaiterLeavesTheLineAndTheNextOneGetsTheLock)
{
    Record record;
    run([&]() -> Awaitable<void> {
        AsyncLock lock;
        std::optional<AsyncLock::Guard> first(co_await lock.lock());
        Task<void> cancelled = co_await startAndLetItQueue(
            loop, [&](OneShot<> asking) { return holdAcrossWaits(lock, 1, asking, record); });
        Task<void> next = co_await startAndLetItQueue(
            loop, [&](OneShot<> asking) { return holdAcrossWaits(lock, 2, asking, record); });
        cancelled.cancel();
        // Awaited while `first` still holds the lock, so the waiter can only end by leaving the
        // line.
        EXPECT_THROW(co_await cancelled.wait(), CancelledError);
        first.reset();
        co_await next.wait();
        EXPECT_FALSE(lock.isHeld());
        const AsyncLock::Guard again = co_await lock.lock(); // nobody kept it
    }());
    // Task 1 threw out of lock() before it could add its number.
    EXPECT_EQ(record.order, std::vector<int>{2});
}

TEST_F(AsyncLockTest, ACancellationMeetingTheHandoverNeverKeepsTheLock)
{
    // The holder lets go while the waiter is being cancelled, on other threads: whichever wins, the lock ends free.
    run([&]() -> Awaitable<void> {
        for (int round = 0; round < 200; ++round) {
            AsyncLock lock;
            std::optional<AsyncLock::Guard> held(co_await lock.lock());
            Task<void> waiter = co_await startAndLetItQueue(loop, [&](OneShot<> asking) -> Awaitable<void> {
                // The lock and the signal are parameters, not captures: they are copied into the
                // coroutine's frame and do not depend on the closure's lifetime.
                return [](AsyncLock lock, OneShot<> asking) -> Awaitable<void> {
                    asking.setValue();
                    const AsyncLock::Guard guard = co_await lock.lock();
                    co_await sleepFor(0ms);
                }(lock, asking);
            });
            // cancel() only posts to the waiter's strand, so the cancellation itself runs on the
            // loop while this coroutine releases the lock.
            std::thread canceller([&] { waiter.cancel(); });
            held.reset();
            canceller.join();
            try {
                co_await waiter.wait();
            } catch (const CancelledError&) {
            } catch (...) {
                EXPECT_TRUE(isCancellation(std::current_exception()));
            }
            EXPECT_FALSE(lock.isHeld()) << "round " << round;
            // Would wait forever if the cancelled waiter had been left holding the lock.
            const AsyncLock::Guard again = co_await lock.lock();
        }
    }());
}

TEST_F(AsyncLockTest, AMovedGuardReleasesOnce)
{
    run([&]() -> Awaitable<void> {
        AsyncLock lock;
        {
            AsyncLock::Guard guard = co_await lock.lock();
            AsyncLock::Guard moved = std::move(guard);
            EXPECT_TRUE(lock.isHeld());
            AsyncLock other;
            AsyncLock::Guard assigned = co_await other.lock();
            assigned = std::move(moved); // lets go of `other`, takes over `lock`
            EXPECT_FALSE(other.isHeld());
            EXPECT_TRUE(lock.isHeld());
        }
        // Of the three guards destroyed above, two had been moved from; `assigned` alone released
        // `lock`.
        EXPECT_FALSE(lock.isHeld());
    }());
}

} // namespace
} // namespace mirvalo
