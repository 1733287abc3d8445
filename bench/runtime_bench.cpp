// The cost of the async kit's building blocks on a four-thread loop: an operation run on
// another serial object, a one-shot handed between two strands, a stream handing values
// to a reader on another strand, and a spawned task waited for.
#include <benchmark/benchmark.h>

#include "MirvaloRuntime/AsyncStream.h"
#include "MirvaloRuntime/EventLoop.h"
#include "MirvaloRuntime/OneShot.h"
#include "MirvaloRuntime/SerialObject.h"
#include "MirvaloRuntime/Task.h"

using namespace mirvalo;

namespace {

constexpr int batch = 1000;

EventLoop& benchLoop()
{
    static EventLoop loop(4);
    loop.start();
    return loop;
}

class Counter : public SerialObject {
public:
    using SerialObject::SerialObject;
    Awaitable<int> bump() { return serialized(doBump()); }

private:
    Awaitable<int> doBump() { co_return ++count_; }
    int count_ = 0;
};

Awaitable<void> bumpMany(Counter& counter)
{
    for (int i = 0; i < batch; ++i) {
        benchmark::DoNotOptimize(co_await counter.bump());
    }
}

// A call from one strand to an operation of an object on another strand, and back.
void runOnOtherStrand(benchmark::State& state)
{
    auto& loop = benchLoop();
    Counter counter(loop.executor());
    for (auto _ : state) {
        loop.runToCompletion(bumpMany(counter));
    }
    state.SetItemsProcessed(state.iterations() * batch);
}

Awaitable<int> answer(OneShot<int> shot)
{
    shot.setValue(1);
    co_return 0;
}

Awaitable<void> pingMany(Strand other)
{
    for (int i = 0; i < batch; ++i) {
        OneShot<int> shot;
        auto task = spawn(other, answer(shot));
        benchmark::DoNotOptimize(co_await shot.wait());
        co_await task.wait();
    }
}

// A task spawned on another strand that fulfils a one-shot the spawner waits on, then
// the spawner waits for the task's end.
void spawnAndOneShot(benchmark::State& state)
{
    auto& loop = benchLoop();
    Strand other = makeStrand(loop.executor());
    for (auto _ : state) {
        loop.runToCompletion(pingMany(other));
    }
    state.SetItemsProcessed(state.iterations() * batch);
}

Awaitable<void> produce(AsyncStream<int>::Producer producer)
{
    for (int i = 0; i < batch; ++i) {
        producer.push(i);
        if (!co_await producer.waitForRoom()) {
            co_return;
        }
    }
    producer.finish();
}

Awaitable<void> streamBatch(Executor executor)
{
    auto [stream, producer] = AsyncStream<int>::make(StreamMarks{2, 10});
    auto producing = spawn(executor, produce(std::move(producer)));
    while (auto value = co_await stream.next()) {
        benchmark::DoNotOptimize(*value);
    }
    co_await producing.wait();
}

// Values pushed by a task on one strand (pausing at 10 buffered) and read on another.
void streamBetweenStrands(benchmark::State& state)
{
    auto& loop = benchLoop();
    for (auto _ : state) {
        loop.runToCompletion(streamBatch(loop.executor()));
    }
    state.SetItemsProcessed(state.iterations() * batch);
}

} // namespace

BENCHMARK(runOnOtherStrand)->UseRealTime();
BENCHMARK(spawnAndOneShot)->UseRealTime();
BENCHMARK(streamBetweenStrands)->UseRealTime();
BENCHMARK_MAIN();
