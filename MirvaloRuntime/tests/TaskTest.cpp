/*
 * Checks Task, the handle that spawn returns: wait() gives the operation's value or rethrows its
 * failure, and cancel() ends it at the point where it is suspended. Small coroutines stand for the
 * ways an operation can go: a value, an error, a long sleep. Cancellation is tried on a sleeping
 * task, on one just spawned, and through a serial object running on another strand. The last test
 * fixes which errors count as a cancellation.
 */
#include "MirvaloRuntime/Task.h"

#include "MirvaloRuntime/CancelledError.h"
#include "MirvaloRuntime/OneShot.h"
#include "MirvaloRuntime/SerialObject.h"
#include "MirvaloRuntime/Sleep.h"
#include "tests/support/LoopFixture.h"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>
#include <stdexcept>

namespace mirvalo {
namespace {

using namespace std::chrono_literals;
class TaskTest : public testsupport::LoopFixture {};

// A result type without a default constructor: tasks and serialized calls must carry it without
// first creating an empty one.
struct NoDefault {
    explicit NoDefault(int v) : value(v) {}
    int value;
};

Awaitable<int> answer()
{
    co_await sleepFor(1ms);
    co_return 42;
}

Awaitable<NoDefault> noDefault()
{
    co_return NoDefault(7);
}

Awaitable<int> failing()
{
    co_await sleepFor(0ms);
    throw std::runtime_error("falló");
}

Awaitable<void> sleepLong()
{
    // Far longer than a test should take, so in practice only a cancellation ends it.
    co_await sleepFor(1h);
}

// Tells `asleep` and sleeps; nothing can run on its strand in between.
Awaitable<void> announceAndSleep(OneShot<> asleep)
{
    asleep.setValue();
    co_await sleepFor(1h);
}

// Runs `operation` and gives back what it failed with (null when it did not fail).
template <class T>
Awaitable<std::exception_ptr> failureOf(Awaitable<T> operation)
{
    // The failure is returned as a value because co_await is not allowed inside a catch handler;
    // callers can look at it and go on awaiting. A successful result is dropped.
    try {
        co_await std::move(operation);
    } catch (...) {
        co_return std::current_exception();
    }
    co_return nullptr;
}

TEST_F(TaskTest, TaskGivesItsValueOrItsFailure)
{
    run([&]() -> Awaitable<void> {
        auto ok = spawn(loop.executor(), answer());
        auto odd = spawn(loop.executor(), noDefault());
        auto bad = spawn(loop.executor(), failing());
        EXPECT_EQ(co_await ok.wait(), 42);
        EXPECT_TRUE(ok.isDone());
        EXPECT_EQ((co_await odd.wait()).value, 7);
        auto failure = co_await failureOf(bad.wait());
        EXPECT_THROW(std::rethrow_exception(failure), std::runtime_error);
        EXPECT_FALSE(isCancellation(failure));
    }());
}

TEST_F(TaskTest, CancellingATaskEndsItsSleepWithCancelledError)
{
    run([&]() -> Awaitable<void> {
        OneShot<> asleep;
        auto sleeper = spawn(loop.executor(), announceAndSleep(asleep));
        // Makes sure that the sleep is what gets cancelled, not a task that has yet to start.
        co_await asleep.wait();
        sleeper.cancel();
        auto failure = co_await failureOf(sleeper.wait());
        EXPECT_THROW(std::rethrow_exception(failure), CancelledError);
        EXPECT_TRUE(sleeper.isDone());
        sleeper.cancel(); // after the end: nothing happens
    }());
}

TEST_F(TaskTest, CancellingATaskRightAfterItsSpawnEndsItCancelled)
{
    run([&]() -> Awaitable<void> {
        auto sleeper = spawn(loop.executor(), sleepLong());
        // Nothing is awaited in between, so the task may or may not have begun; it must end
        // cancelled either way.
        sleeper.cancel();
        EXPECT_TRUE(isCancellation(co_await failureOf(sleeper.wait())));
    }());
}

// A serial object whose operation sleeps on its strand and notes how it ended.
class Sleeper : public SerialObject {
public:
    using SerialObject::SerialObject;

    Awaitable<void> nap() { return serialized(doNap()); }
    Awaitable<void> waitUntilAsleep() { return asleep_.wait(); }
    // Sends a result without a default constructor through serialized().
    Awaitable<NoDefault> value() { return serialized(noDefault()); }
    bool sawCancellation() const { return sawCancellation_.load(); }

private:
    Awaitable<void> doNap()
    {
        // Notes the cancellation and passes it on. Without the rethrow, nap() would end normally
        // and the caller's task would not look cancelled.
        try {
            co_await announceAndSleep(asleep_);
        } catch (const CancelledError&) {
            sawCancellation_ = true;
            throw;
        }
    }

    // Atomic because it is written on a loop thread and read from the test's own.
    std::atomic<bool> sawCancellation_{false};
    // A OneShot's value is received once, so waitUntilAsleep() serves a single wait per object.
    OneShot<> asleep_;
};

TEST_F(TaskTest, CancellationOfTheCallerReachesTheOperationOfASerialObject)
{
    Sleeper sleeper(loop.executor());
    run([&]() -> Awaitable<void> {
        EXPECT_EQ((co_await sleeper.value()).value, 7);
        auto caller = spawn(loop.executor(), sleeper.nap());
        co_await sleeper.waitUntilAsleep();
        // Cancels the calling task, not the object; the request has to travel to the strand where
        // doNap() sleeps.
        caller.cancel();
        EXPECT_TRUE(isCancellation(co_await failureOf(caller.wait())));
    }());
    EXPECT_TRUE(sleeper.sawCancellation());
}

TEST(Cancellation, IsToldApartFromOtherFailures)
{
    struct Case {
        const char* name;
        std::exception_ptr error;
        bool cancellation;
    };
    // Both system errors have the same exception type, so the error code must decide, not the
    // type. Null counts as no cancellation, which lets the result of failureOf() be passed
    // straight in.
    const Case cases[] = {
        {"CancelledError", std::make_exception_ptr(CancelledError()), true},
        {"operation_aborted", std::make_exception_ptr(boost::system::system_error(boost::asio::error::operation_aborted)),
            true},
        {"other system error", std::make_exception_ptr(boost::system::system_error(boost::asio::error::timed_out)),
            false},
        {"mirvalo::Error", std::make_exception_ptr(Error("otro fallo")), false},
        {"std::runtime_error", std::make_exception_ptr(std::runtime_error("x")), false},
        {"null", nullptr, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isCancellation(c.error), c.cancellation) << c.name;
    }
    EXPECT_EQ(CancelledError().description(), "cancelado");
}

} // namespace
} // namespace mirvalo
