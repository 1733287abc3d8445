// The configuration manager against the file work it cannot avoid, measured side by side in
// each round so that a busy disk or processor weighs on both alike; the counter "ratio" is the
// manager's time over the bare work's:
// - `apply` of a one-member patch on "platform" against two bare `AtomicFile::write` calls of
//   the same sizes as the layer and meta files it writes (bound: 1.5);
// - `effectiveWithProvenance` of "platform" against reading and decoding its two layer files
//   (bound: 2), calls made in batches from another strand, as a bus handler would make them.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "bench/BenchFolder.h"
#include "MirvaloPlatform/AtomicFile.h"
#include "MirvaloPlatform/FileIO.h"
#include "MirvaloProtocol/MirvaloJSON.h"
#include "MirvaloRuntime/EventLoop.h"
#include "mirvalo_agentd/configuration/ConfigManager.h"
#include "mirvalo_agentd/configuration/PlatformConfigSchema.h"

using namespace mirvalo;
namespace fs = std::filesystem;

namespace {

constexpr int readBatch = 200;

// One loop: the manager and the task that calls it share it, so the figures are the manager's
// own work, not the hop between two loops' threads (the kit's benchmark measures that).
EventLoop& benchLoop()
{
    static EventLoop loop(1);
    loop.start();
    return loop;
}

Logger quietLogger()
{
    Logger logger("net.kelvandor.mirvalo.agentd", "mirvalo_agentd");
    logger.setLevel(LogLevel::error);
    return logger;
}

// A manager on a fresh folder with "platform" registered, its layers as in the example of two
// layers (local channel, remote owner).
std::shared_ptr<ConfigManager> platformManager(const fs::path& folder)
{
    AtomicFile::write(R"({"updates":{"channel":"beta"}})", folder / "platform.local.json");
    AtomicFile::write(R"({"updates":{"owner":"mdm"}})", folder / "platform.remote.json");
    auto manager = std::make_shared<ConfigManager>(benchLoop().executor(), folder, quietLogger());
    benchLoop().runToCompletion(manager->registerSubject("platform", PlatformConfigSchema::schema()));
    return manager;
}

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

JSONValue intervalPatch(int round)
{
    // Two digits, so every layer file has the same size.
    return MirvaloJSON::decode(R"({"health":{"intervalSeconds":)" + std::to_string(10 + round % 90) + "}}");
}

Awaitable<void> applyOnce(ConfigManager& manager, JSONValue patch)
{
    benchmark::DoNotOptimize(co_await manager.apply("platform", std::move(patch), ConfigOrigin::ui));
}

// Each round times one change and then two bare writes of the files it left, in a folder of
// their own, so that both meet the disk in the same state. The time shown is the change's.
void applyOneMember(benchmark::State& state)
{
    bench::BenchFolder scratch;
    const fs::path managed = scratch.path() / "config";
    const fs::path bare = scratch.path() / "bare";
    fs::create_directories(managed);
    fs::create_directories(bare);
    auto manager = platformManager(managed);
    double changes = 0;
    double writes = 0;
    int round = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        benchLoop().runToCompletion(applyOnce(*manager, intervalPatch(round++)));
        const double change = secondsSince(start);
        state.SetIterationTime(change);
        changes += change;

        state.PauseTiming();
        const std::string layerBytes = readWholeFile(managed / "platform.local.json");
        const std::string metaBytes = readWholeFile(managed / "platform.meta.json");
        start = Clock::now();
        AtomicFile::write(layerBytes, bare / "platform.local.json");
        AtomicFile::write(metaBytes, bare / "platform.meta.json");
        writes += secondsSince(start);
        state.ResumeTiming();
    }
    state.counters["twoWrites_ms"] = benchmark::Counter(writes * 1e3 / static_cast<double>(state.iterations()));
    state.counters["ratio"] = benchmark::Counter(writes > 0 ? changes / writes : 0);
}

Awaitable<void> readMany(ConfigManager& manager)
{
    for (int i = 0; i < readBatch; ++i) benchmark::DoNotOptimize(co_await manager.effectiveWithProvenance("platform"));
}

// Each round times a batch of reads through the manager and then the same number of bare
// reads and decodes of the two layer files. The time shown is the manager's, per batch.
void effectiveWithProvenance(benchmark::State& state)
{
    bench::BenchFolder scratch;
    auto manager = platformManager(scratch.path());
    const fs::path local = scratch.path() / "platform.local.json";
    const fs::path remote = scratch.path() / "platform.remote.json";
    double managed = 0;
    double bare = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        benchLoop().runToCompletion(readMany(*manager));
        const double reads = secondsSince(start);
        state.SetIterationTime(reads);
        managed += reads;

        start = Clock::now();
        for (int i = 0; i < readBatch; ++i) {
            benchmark::DoNotOptimize(MirvaloJSON::decode(readWholeFile(local)));
            benchmark::DoNotOptimize(MirvaloJSON::decode(readWholeFile(remote)));
        }
        bare += secondsSince(start);
    }
    state.counters["readAndDecode_us"] =
        benchmark::Counter(bare * 1e6 / static_cast<double>(state.iterations() * readBatch));
    state.counters["ratio"] = benchmark::Counter(bare > 0 ? managed / bare : 0);
    state.SetItemsProcessed(state.iterations() * readBatch);
}

BENCHMARK(applyOneMember)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(5.0);
BENCHMARK(effectiveWithProvenance)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(3.0);

} // namespace

BENCHMARK_MAIN();
