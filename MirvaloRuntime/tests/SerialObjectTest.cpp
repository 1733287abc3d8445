#include "MirvaloRuntime/SerialObject.h"

#include "MirvaloRuntime/OneShot.h"
#include "MirvaloRuntime/Sleep.h"
#include "MirvaloRuntime/Task.h"
#include "tests/support/LoopFixture.h"

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <thread>
#include <utility>
#include <vector>

namespace mirvalo {
namespace {

class SerialObjectTest : public testsupport::LoopFixture {};

// A serial object whose first operation waits in the middle for the second one.
class Gate : public SerialObject {
public:
    using SerialObject::SerialObject;

    // Reads the counter, waits until open() has run, reads it again.
    Awaitable<std::pair<int, int>> readAroundWait() { return serialized(doReadAroundWait()); }
    Awaitable<void> open() { return serialized(doOpen()); }
    Awaitable<void> waitUntilReading() { return reading_.wait(); }

private:
    Awaitable<std::pair<int, int>> doReadAroundWait()
    {
        int before = counter_;
        reading_.setValue();
        co_await opened_.wait();
        co_return std::pair{before, counter_};
    }

    Awaitable<void> doOpen()
    {
        ++counter_;
        opened_.setValue();
        co_return;
    }

    int counter_ = 0;
    OneShot<> reading_;
    OneShot<> opened_;
};

TEST_F(SerialObjectTest, SerialOperationThatAwaitsLetsAnotherRunAndSeesItsChange)
{
    Gate gate(loop.executor());
    auto [before, after, backOnCaller] = run([&]() -> Awaitable<std::tuple<int, int, bool>> {
        Strand caller = makeStrand(loop.executor());
        auto reader = spawn(caller, gate.readAroundWait());
        co_await gate.waitUntilReading();
        co_await gate.open();
        auto awaitReader = [&]() -> Awaitable<std::pair<int, int>> {
            auto result = co_await reader.wait();
            EXPECT_TRUE(caller.running_in_this_thread()) << "the result comes back on the caller's strand";
            co_return result;
        };
        auto seen = co_await spawn(caller, awaitReader()).wait();
        co_return std::tuple{seen.first, seen.second, !gate.strand().running_in_this_thread()};
    }());
    EXPECT_EQ(before, 0);
    EXPECT_EQ(after, 1);
    EXPECT_TRUE(backOnCaller);
}

// Operations whose read-modify-write steps would lose updates (and trip the overlap
// check) if two of them ever ran at once; they yield between steps and nest a call.
class Tally : public SerialObject {
public:
    using SerialObject::SerialObject;

    Awaitable<void> add() { return serialized(doAdd()); }
    int total() const { return total_; }
    bool overlapped() const { return overlapped_.load(); }

private:
    Awaitable<void> doAdd()
    {
        step();
        co_await sleepFor(std::chrono::seconds(0));
        co_await serialized(doStep()); // already on the strand: runs in place
    }

    Awaitable<void> doStep()
    {
        step();
        co_return;
    }

    void step()
    {
        if (running_.exchange(true)) {
            overlapped_ = true;
        }
        int seen = total_;
        std::this_thread::yield();
        total_ = seen + 1;
        running_ = false;
    }

    int total_ = 0;
    std::atomic<bool> running_{false};
    std::atomic<bool> overlapped_{false};
};

Awaitable<void> addRepeatedly(Tally& tally, int times)
{
    for (int i = 0; i < times; ++i) {
        co_await tally.add();
    }
}

TEST_F(SerialObjectTest, SerialOperationsNeverRunAtTheSameTime)
{
    Tally tally(loop.executor());
    constexpr int tasks = 16;
    constexpr int callsPerTask = 50;
    run([&]() -> Awaitable<void> {
        std::vector<Task<>> callers;
        for (int t = 0; t < tasks; ++t) {
            callers.push_back(spawn(loop.executor(), addRepeatedly(tally, callsPerTask)));
        }
        for (auto& caller : callers) {
            co_await caller.wait();
        }
    }());
    EXPECT_FALSE(tally.overlapped());
    EXPECT_EQ(tally.total(), 2 * tasks * callsPerTask);
}

// A caller cancelled while its operation runs on another strand: the cancellation reaches
// the operation while it waits, and one arriving as the operation ends touches nothing that
// has gone. Many short runs, each cancelled at a different moment, find the bad timings.
TEST_F(SerialObjectTest, CancellingACallerWhileItsOperationRunsElsewhereIsSafe)
{
    Strand target = makeStrand(loop.executor());
    auto shortOperation = []() -> Awaitable<int> {
        co_await sleepFor(std::chrono::seconds(0));
        co_return 1;
    };
    auto caller = [&]() -> Awaitable<int> {
        int total = co_await runOn(target, shortOperation());
        total += co_await runOn(target, shortOperation());
        co_return total;
    };
    auto waitingOperation = []() -> Awaitable<bool> {
        co_await sleepFor(std::chrono::hours(1));
        co_return false;
    };

    int finished = 0, cancelled = 0;
    for (int round = 0; round < 2000; ++round) {
        Task<int> task = spawn(loop.executor(), caller());
        for (int spin = 0; spin < round % 50; ++spin) std::this_thread::yield();
        task.cancel();
        run([&]() -> Awaitable<void> {
            try {
                EXPECT_EQ(co_await task.wait(), 2);
                ++finished;
            } catch (...) {
                EXPECT_TRUE(isCancellation(std::current_exception()));
                ++cancelled;
            }
        }());
    }
    EXPECT_EQ(finished + cancelled, 2000);

    // An operation that waits is ended by its caller's cancellation.
    Task<bool> waiting = spawn(loop.executor(), runOn(target, waitingOperation()));
    run([&]() -> Awaitable<void> {
        co_await sleepFor(std::chrono::milliseconds(20));
        waiting.cancel();
        EXPECT_THROW(co_await waiting.wait(), CancelledError);
    }());
}

} // namespace
} // namespace mirvalo
