// The signal a serial object's waits park on: a wait ends on its condition, looked at before it
// parks and after every notify, or on its deadline or its task's cancellation.

#include "MirvaloRuntime/ChangeSignal.h"

#include "MirvaloRuntime/CancelledError.h"
#include "MirvaloRuntime/SerialObject.h"
#include "MirvaloRuntime/Task.h"
#include "tests/support/Eventually.h"
#include "tests/support/LoopFixture.h"

#include <atomic>
#include <functional>

namespace mirvalo {
namespace {

using namespace std::chrono_literals;
using Clock = ChangeSignal::Clock;

Awaitable<void> perform(std::function<void()> step)
{
    step();
    co_return;
}

// A serial object in miniature: one strand, a flag per wait that only the strand sets, and the
// signal. Each wait counts its looks at its flag.
class ChangeSignalTest : public testsupport::LoopFixture {
protected:
    struct Flag {
        std::atomic<bool> set{false};
        std::atomic<int> looks{0};
    };

    // Runs `step` on the strand and waits for it.
    void onStrand(std::function<void()> step) { run(runOn(strand, perform(std::move(step)))); }

    Task<bool> startWait(Flag& flag, Clock::duration timeout)
    {
        return spawn(strand, waitOn(flag, Clock::now() + timeout));
    }

    Awaitable<bool> waitOn(Flag& flag, Clock::time_point deadline)
    {
        const std::function<bool()> condition = [&flag] {
            ++flag.looks;
            return flag.set.load();
        };
        co_return co_await signal.waitFor(condition, deadline);
    }

    void notify()
    {
        onStrand([this] { signal.notify(); });
    }

    Strand strand = makeStrand(loop.executor());
    ChangeSignal signal;
};

TEST_F(ChangeSignalTest, WaitEndsOnItsConditionOrAtItsDeadline)
{
    struct Case {
        const char* name;
        bool alreadySet;
        Clock::duration timeout;
        bool expected;
        int looks;
    };
    const Case cases[] = {
        {"condition met before the wait: no notify needed", true, 1h, true, 1},
        {"condition met at a deadline already passed", true, -1s, true, 1},
        {"deadline already passed", false, -1s, false, 1},
        {"deadline without any notify: one more look", false, 30ms, false, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Flag flag;
        flag.set = c.alreadySet;
        EXPECT_EQ(run(startWait(flag, c.timeout).wait()), c.expected);
        EXPECT_EQ(flag.looks, c.looks);
        notify(); // reaches no ended wait
    }
}

TEST_F(ChangeSignalTest, EveryNotifyMakesEachParkedWaitLookAgain)
{
    Flag first;
    Flag second;
    Task<bool> firstWait = startWait(first, 1h);
    Task<bool> secondWait = startWait(second, 1h);
    ASSERT_TRUE(testsupport::eventually([&] { return first.looks == 1 && second.looks == 1; }));

    // A change that meets neither condition: both look, both park again.
    notify();
    ASSERT_TRUE(testsupport::eventually([&] { return first.looks == 2 && second.looks == 2; }));
    EXPECT_FALSE(firstWait.isDone());
    EXPECT_FALSE(secondWait.isDone());

    onStrand([&] {
        first.set = true;
        signal.notify();
    });
    EXPECT_TRUE(run(firstWait.wait()));
    ASSERT_TRUE(testsupport::eventually([&] { return second.looks == 3; }));
    EXPECT_FALSE(secondWait.isDone());

    onStrand([&] {
        second.set = true;
        signal.notify();
    });
    EXPECT_TRUE(run(secondWait.wait()));
    EXPECT_EQ(first.looks, 3);
    EXPECT_EQ(second.looks, 4);
}

TEST_F(ChangeSignalTest, CancellingTheWaitingTaskEndsTheWait)
{
    Flag flag;
    Task<bool> wait = startWait(flag, 1h);
    ASSERT_TRUE(testsupport::eventually([&] { return flag.looks == 1; }));
    wait.cancel();
    bool cancelled = false;
    try {
        run(wait.wait());
    } catch (const CancelledError&) {
        cancelled = true;
    }
    EXPECT_TRUE(cancelled);
    onStrand([&] {
        flag.set = true;
        signal.notify(); // reaches no ended wait
    });
    EXPECT_EQ(flag.looks, 1);
}

} // namespace
} // namespace mirvalo
