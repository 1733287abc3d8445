/*
 * Checks OneShot, which carries one outcome, a value or an error, from whoever sets it to the
 * coroutine that waits for it. Copies share one state: the tests hand a copy to a spawned task and
 * set the outcome through their own. The cancellation test uses a second OneShot as a signal that
 * the task has reached its wait.
 */
#include "MirvaloRuntime/OneShot.h"

#include "MirvaloRuntime/CancelledError.h"
#include "MirvaloRuntime/Sleep.h"
#include "MirvaloRuntime/Task.h"
#include "tests/support/LoopFixture.h"

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <stdexcept>
#include <string>
#include <thread>

namespace mirvalo {
namespace {

using namespace std::chrono_literals;
class OneShotTest : public testsupport::LoopFixture {};

TEST_F(OneShotTest, OneShotTakesTheFirstOutcomeFromAnyThread)
{
    OneShot<std::string> value;
    OneShot<int> failure;
    // Runs alongside the waits below, so an outcome may be set before or after its wait begins;
    // both orders must work.
    std::thread setter([&] {
        EXPECT_TRUE(value.setValue("primero"));
        EXPECT_FALSE(value.setValue("segundo"));
        EXPECT_TRUE(failure.setError(std::make_exception_ptr(std::runtime_error("roto"))));
        // An error counts as the outcome too, so a later value is refused.
        EXPECT_FALSE(failure.setValue(1));
    });
    run([&]() -> Awaitable<void> {
        EXPECT_EQ(co_await value.wait(), "primero");
        try {
            co_await failure.wait();
            ADD_FAILURE() << "the error was not rethrown";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "roto");
        }
    }());
    setter.join();
    // Receiving the value does not make the object unset again.
    EXPECT_TRUE(value.isSet());
}

struct WaitOutcome {
    bool gotValue = false;
    int value = 0;
    bool cancelledAfterwards = false; // the task's next co_await failed with a cancellation
    bool cancelledWait = false;       // the wait itself ended with CancelledError
};

// Tells `waiting` and waits on `shot` (both in one turn of its strand).
Awaitable<WaitOutcome> awaitShot(OneShot<int> shot, OneShot<> waiting, bool ignoreCancellation)
{
    WaitOutcome outcome;
    waiting.setValue();
    try {
        outcome.value = ignoreCancellation ? co_await shot.waitIgnoringCancellation() : co_await shot.wait();
        outcome.gotValue = true;
    } catch (const CancelledError&) {
        outcome.cancelledWait = true;
        co_return outcome;
    }
    // A cancellation ignored by the wait is still pending, and even a sleep of zero length is a
    // point where it can surface.
    try {
        co_await sleepFor(0ms);
    } catch (...) {
        outcome.cancelledAfterwards = isCancellation(std::current_exception());
    }
    co_return outcome;
}

TEST_F(OneShotTest, CancellingTheWaitingTaskEndsAWaitUnlessItIgnoresCancellation)
{
    for (bool ignoreCancellation : {true, false}) {
        SCOPED_TRACE(ignoreCancellation ? "waitIgnoringCancellation" : "wait");
        auto outcome = run([&]() -> Awaitable<WaitOutcome> {
            OneShot<int> shot;
            OneShot<> waiting;
            // The task gets a strand of its own, so that the post below queues behind its
            // cancellation.
            Strand strand = makeStrand(loop.executor());
            auto task = spawn(strand, awaitShot(shot, waiting, ignoreCancellation));
            // `waiting` is set in the same turn in which the task parks on `shot`, so cancel()
            // finds it already waiting.
            co_await waiting.wait();
            task.cancel();
            // Work posted to the task's strand after cancel() runs after the cancellation.
            co_await boost::asio::post(strand, boost::asio::use_awaitable);
            // Only this mode has a certain answer here: without a value, the task must still be
            // parked.
            if (ignoreCancellation) {
                EXPECT_FALSE(task.isDone());
            }
            // Accepted in both modes: a wait that ended by cancellation does not use up the
            // outcome.
            EXPECT_TRUE(shot.setValue(7));
            co_return co_await task.wait();
        }());
        if (ignoreCancellation) {
            EXPECT_TRUE(outcome.gotValue);
            EXPECT_EQ(outcome.value, 7);
            EXPECT_TRUE(outcome.cancelledAfterwards) << "the task stays cancelled after its wait";
        } else {
            EXPECT_TRUE(outcome.cancelledWait);
            EXPECT_FALSE(outcome.gotValue);
        }
    }
}

TEST_F(OneShotTest, OneShotValueIsReceivedOnce)
{
    run([&]() -> Awaitable<void> {
        OneShot<> done;
        done.setValue();
        co_await done.wait();
        // A second wait fails at once instead of parking for a value that has already been handed
        // over.
        EXPECT_THROW(co_await done.wait(), std::logic_error);
    }());
}

} // namespace
} // namespace mirvalo
