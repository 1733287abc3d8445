/*
 * Checks that the reader gets the pushed values in order and then the end or the failure, that the
 * producer pauses and resumes by the amount buffered, and that the termination hook tells which
 * side ended the stream. make() gives the two connected ends, which the tests drive from a plain
 * thread, from spawned tasks or from a single coroutine. A false from push() or waitForRoom()
 * tells the producer that the stream has ended. An empty optional from next() tells the reader the
 * same, and a failure is thrown from next() instead.
 */
#include "MirvaloRuntime/AsyncStream.h"

#include "MirvaloRuntime/CancelledError.h"
#include "MirvaloRuntime/OneShot.h"
#include "MirvaloRuntime/Sleep.h"
#include "MirvaloRuntime/Task.h"
#include "tests/support/LoopFixture.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace mirvalo {
namespace {

using namespace std::chrono_literals;
class AsyncStreamTest : public testsupport::LoopFixture {};
using IntStream = AsyncStream<int>;

Awaitable<std::vector<int>> readAll(IntStream& stream)
{
    std::vector<int> values;
    // The condition tests whether there is a value, not the value itself, so a 0 does not end the
    // loop.
    while (auto value = co_await stream.next()) {
        values.push_back(*value);
    }
    co_return values;
}

// The values a reader should see after `count` pushes: upTo(3) is {0, 1, 2}.
std::vector<int> upTo(int count)
{
    std::vector<int> values(count);
    for (int i = 0; i < count; ++i) {
        values[i] = i;
    }
    return values;
}

TEST_F(AsyncStreamTest, ReaderGetsEveryValueInOrderThenTheEnd)
{
    auto [stream, producer] = IntStream::make();
    // The thread owns the producer and pushes without asking for room, while the reader runs on
    // the loop.
    std::thread pusher([producer = std::move(producer)] {
        for (int i = 0; i < 1000; ++i) {
            EXPECT_TRUE(producer.push(i));
        }
        producer.finish();
        EXPECT_FALSE(producer.push(1000));
    });
    run([&]() -> Awaitable<void> {
        EXPECT_EQ(co_await readAll(stream), upTo(1000));
        EXPECT_EQ(co_await stream.next(), std::nullopt) << "the end stays";
    }());
    pusher.join();
}

TEST_F(AsyncStreamTest, FailureReachesTheReaderAfterTheBufferedValues)
{
    for (bool readerWaits : {false, true}) {
        SCOPED_TRACE(readerWaits ? "failed while the reader waits" : "failed before the reader came");
        auto [stream, producer] = IntStream::make();
        run([&]() -> Awaitable<void> {
            std::vector<int> seen;
            std::string failure;
            auto read = [&]() -> Awaitable<void> {
                try {
                    while (auto value = co_await stream.next()) {
                        seen.push_back(*value);
                    }
                } catch (const std::runtime_error& error) {
                    failure = error.what();
                }
            };
            // The reader runs on a new strand, so `seen` and `failure` may be written on another
            // thread; they are read here only after reader.wait().
            auto readNow = [&] { return spawn(loop.executor(), read()); };
            Task<> reader;
            if (readerWaits) {
                reader = readNow();
                // Gives the reader time to park in next(), so that the pushes and the failure meet
                // a waiting reader.
                co_await sleepFor(1ms);
            }
            producer.push(1);
            producer.push(2);
            producer.fail(std::make_exception_ptr(std::runtime_error("roto")));
            if (!readerWaits) {
                reader = readNow();
            }
            co_await reader.wait();
            EXPECT_EQ(seen, (std::vector<int>{1, 2}));
            EXPECT_EQ(failure, "roto");
            EXPECT_EQ(co_await stream.next(), std::nullopt) << "the failure is told once";
        }());
    }
}

TEST_F(AsyncStreamTest, ReleasingTheLastProducerFinishesTheStream)
{
    auto [stream, producer] = IntStream::make();
    std::atomic<int> finished{0};
    // Adds 1 for `finished` and 0 for any other end.
    producer.onTermination([&](StreamEnd end) { finished += end == StreamEnd::finished; });
    {
        // `copy` and `released` are the live producers here, and both go at the closing brace. The
        // moved-from `producer` outlives them and must not keep the stream open, or `finished`
        // would still be 0 below.
        auto copy = producer;
        auto released = std::move(producer);
        copy.push(5);
    }
    EXPECT_EQ(finished, 1);
    run([&]() -> Awaitable<void> {
        auto values = co_await readAll(stream);
        EXPECT_EQ(values, std::vector<int>{5});
    }());
}

TEST_F(AsyncStreamTest, ProducerPausesAtTheHighMarkAndResumesBelowTheLowMark)
{
    // Low mark 2, high mark 10. Between them the state depends on the direction: 9 buffered on the
    // way up is not paused, while 2 on the way down still is.
    auto [stream, producer] = IntStream::make(StreamMarks{2, 10});
    run([&]() -> Awaitable<void> {
        for (int i = 0; i < 9; ++i) {
            producer.push(i);
        }
        EXPECT_FALSE(producer.isPaused()) << "9 buffered";
        EXPECT_TRUE(co_await producer.waitForRoom());
        producer.push(9);
        EXPECT_TRUE(producer.isPaused()) << "10 buffered";
        // Runs as a task because this coroutine is also the reader: awaiting the room here would
        // stop the reads that make it.
        auto room = spawn(loop.executor(), producer.waitForRoom());
        // Eight reads take the 10 buffered values down to 2.
        for (int i = 0; i < 8; ++i) {
            EXPECT_EQ(co_await stream.next(), i);
        }
        EXPECT_TRUE(producer.isPaused()) << "2 buffered: not yet below the low mark";
        EXPECT_EQ(co_await stream.next(), 8);
        EXPECT_FALSE(producer.isPaused()) << "1 buffered";
        EXPECT_TRUE(co_await room.wait());
    }());
}

// Pushes like a socket reader: one value at a time, then waits while the stream is full.
Awaitable<void> pump(IntStream::Producer producer, int count)
{
    for (int i = 0; i < count; ++i) {
        // Room is asked for after each push, so at most 9 values are buffered before the next one
        // and at most 10 after it.
        producer.push(i);
        if (!co_await producer.waitForRoom()) {
            co_return;
        }
    }
    producer.finish();
}

TEST_F(AsyncStreamTest, PausingProducerNeverBuffersMoreThanTheHighMark)
{
    auto [stream, producer] = IntStream::make(StreamMarks{2, 10});
    run([&]() -> Awaitable<void> {
        // pump() gets the only producer, so the reads below end when it finishes.
        auto pumping = spawn(loop.executor(), pump(std::move(producer), 500));
        std::vector<int> values;
        std::size_t mostBuffered = 0;
        while (auto value = co_await stream.next()) {
            values.push_back(*value);
            mostBuffered = std::max(mostBuffered, stream.buffered());
            // Pauses after 7, 14 and so on up to 497 values, which lets the pump fill the stream
            // meanwhile.
            if (values.size() % 7 == 0) {
                co_await sleepFor(0ms); // a slow reader now and then
            }
        }
        co_await pumping.wait();
        EXPECT_EQ(values, upTo(500));
        EXPECT_LE(mostBuffered, 10u);
    }());
}

// Sets `reading` in the same turn of its strand in which next() parks. A cancel() sent after that
// signal is posted to the same strand, so it finds the read already waiting.
Awaitable<void> readOne(IntStream& stream, OneShot<> reading)
{
    reading.setValue();
    co_await stream.next();
}

TEST_F(AsyncStreamTest, TerminationHookRunsOnceAndTellsWhyTheStreamEnded)
{
    // One way to end the stream, and the reason the hook must then be given.
    struct Case {
        const char* name;
        std::function<Awaitable<void>(AsyncStreamTest&, IntStream&, IntStream::Producer&)> end;
        StreamEnd expected;
    };
    const Case cases[] = {
        {"reader released",
            [](AsyncStreamTest&, IntStream& stream, IntStream::Producer&) -> Awaitable<void> {
                // The local takes the stream over and is destroyed with the coroutine's body, so
                // the reader is gone when the caller goes on.
                auto released = std::move(stream);
                co_return;
            },
            StreamEnd::cancelled},
        {"reader stopped",
            [](AsyncStreamTest&, IntStream& stream, IntStream::Producer&) -> Awaitable<void> {
                stream.stop();
                co_return;
            },
            StreamEnd::cancelled},
        {"reading task cancelled",
            [](AsyncStreamTest& test, IntStream& stream, IntStream::Producer&) -> Awaitable<void> {
                OneShot<> reading;
                auto reader = spawn(test.loop.executor(), readOne(stream, reading));
                co_await reading.wait();
                reader.cancel();
                try {
                    co_await reader.wait();
                    // Reached only if the read returned normally, which would mean the
                    // cancellation was lost.
                    ADD_FAILURE() << "the read was not cancelled";
                } catch (const CancelledError&) {
                }
            },
            StreamEnd::cancelled},
        {"producer finished",
            [](AsyncStreamTest&, IntStream&, IntStream::Producer& producer) -> Awaitable<void> {
                producer.finish();
                co_return;
            },
            StreamEnd::finished},
        {"producer failed",
            [](AsyncStreamTest&, IntStream&, IntStream::Producer& producer) -> Awaitable<void> {
                producer.fail(std::make_exception_ptr(std::runtime_error("roto")));
                co_return;
            },
            StreamEnd::finished},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [stream, producer] = IntStream::make(StreamMarks{2, 10});
        // The hook may run on a thread of the loop, while `ends` is read on the test's own thread.
        std::mutex mutex;
        std::vector<StreamEnd> ends;
        producer.onTermination([&](StreamEnd end) {
            std::lock_guard lock(mutex);
            ends.push_back(end);
        });
        run([&]() -> Awaitable<void> {
            co_await c.end(*this, stream, producer);
            EXPECT_TRUE(producer.isTerminated());
            EXPECT_FALSE(producer.push(1));
            EXPECT_FALSE(co_await producer.waitForRoom());
            // Ending the stream again from both sides must not call the hook a second time. In the
            // first case `stream` has been moved from by now, so stop() must accept that too.
            producer.finish();
            stream.stop();
        }());
        std::lock_guard lock(mutex);
        EXPECT_EQ(ends, std::vector<StreamEnd>{c.expected});

        // Starts as the opposite of the expected end, so the check passes only if the late hook
        // really ran.
        StreamEnd late = c.expected == StreamEnd::finished ? StreamEnd::cancelled : StreamEnd::finished;
        producer.onTermination([&](StreamEnd end) { late = end; });
        EXPECT_EQ(late, c.expected) << "a hook set after the end runs at once";
    }
}

} // namespace
} // namespace mirvalo
