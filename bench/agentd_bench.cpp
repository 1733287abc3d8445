// The agent's start-up and orderly stop, as the real program on a fresh data root in
// development mode, with 1 to 20 test services in one start-up level (each says hello,
// answers the health ping and leaves on "service.stop"). Start-up is timed from the launch
// to "plataforma arriba" on standard error, and from the last service's "running" line (its
// accepted hello) to "plataforma arriba"; the stop from SIGTERM to the agent's exit. The
// stops run one after another, so a stop that waited for a timer instead of the exit would
// show as a slope per service.
#include <benchmark/benchmark.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "bench/BenchAgent.h"
#include "bench/BenchFolder.h"

using namespace mirvalo;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

struct Timings {
    double startUp = 0;        // seconds
    double afterLastHello = 0; // seconds
    double stop = 0;
};

Timings oneLife(int services)
{
    bench::BenchFolder scratch;
    const fs::path root = scratch.path() / "root";
    bench::installTestServices(root, services, MIRVALO_TEST_SERVICE);
    const fs::path log = scratch.path() / "agent.log";

    const auto launched = Clock::now();
    const ProcessHandle agent = bench::launchDevAgent(scratch.path(), root, log);
    const auto deadline = launched + std::chrono::minutes(2);
    std::optional<Clock::time_point> lastHello;
    std::string text;
    for (;;) {
        const auto looked = Clock::now();
        text = bench::contents(log);
        if (!lastHello && bench::occurrences(text, "] running\n") >= static_cast<std::size_t>(services))
            lastHello = looked;
        if (text.find("plataforma arriba") != std::string::npos) break;
        if (looked > deadline || agent.hasEnded()) {
            agent.sendSignal(SIGKILL);
            agent.reap();
            throw std::runtime_error("el agente no llegó a «plataforma arriba»");
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    const auto up = Clock::now();
    if (text.find("services=" + std::to_string(services) + " ") == std::string::npos) {
        throw std::runtime_error("servicios de menos");
    }
    // Both lines seen in the same look: the wait ended within one look of the last hello.
    if (!lastHello) lastHello = up;

    const auto asked = Clock::now();
    const std::optional<int> status = bench::stopAgent(agent);
    const auto stopped = Clock::now();
    if (status != 0) throw std::runtime_error("la parada no terminó con estado 0");
    using Seconds = std::chrono::duration<double>;
    return {Seconds(up - launched).count(), Seconds(up - *lastHello).count(), Seconds(stopped - asked).count()};
}

void startUp(benchmark::State& state)
{
    for (auto _ : state) state.SetIterationTime(oneLife(static_cast<int>(state.range(0))).startUp);
}

void startUpAfterLastHello(benchmark::State& state)
{
    for (auto _ : state) state.SetIterationTime(oneLife(static_cast<int>(state.range(0))).afterLastHello);
}

void orderlyStop(benchmark::State& state)
{
    for (auto _ : state) state.SetIterationTime(oneLife(static_cast<int>(state.range(0))).stop);
}

} // namespace

// Ten lives each; the machine's other work makes single lives stray, so the median is the figure.
void asLives(benchmark::internal::Benchmark* benchmark)
{
    benchmark->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(10);
    benchmark->ReportAggregatesOnly(true);
}

BENCHMARK(startUp)->Arg(1)->Arg(20)->Apply(asLives);
BENCHMARK(startUpAfterLastHello)->Arg(1)->Arg(20)->Apply(asLives);
BENCHMARK(orderlyStop)->Arg(1)->Arg(5)->Arg(10)->Arg(20)->Apply(asLives);
BENCHMARK_MAIN();
