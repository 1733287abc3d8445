// The configuration manager against the file work it cannot avoid, in one run:
// - `apply` of a one-member patch on "platform" against two bare `AtomicFile::write` calls of
//   the same sizes as the layer and meta files it writes (bound: 1.5×);
// - `effectiveWithProvenance` of "platform" against reading and decoding its two layer files
//   (bound: 2×).
// Calls go to the manager from another strand in batches, as a bus handler would make them; the
// ratios are printed after the table.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "MirvaloPlatform/AtomicFile.h"
#include "MirvaloPlatform/FileIO.h"
#include "MirvaloProtocol/MirvaloJSON.h"
#include "MirvaloRuntime/EventLoop.h"
#include "mirvalo_agentd/configuration/ConfigManager.h"
#include "mirvalo_agentd/configuration/PlatformConfigSchema.h"

using namespace mirvalo;
namespace fs = std::filesystem;

namespace {

constexpr int applyBatch = 10;
constexpr int readBatch = 200;

EventLoop& benchLoop()
{
    static EventLoop loop(2);
    loop.start();
    return loop;
}

class Scratch {
public:
    Scratch()
    {
        std::string pattern = (fs::temp_directory_path() / "mirvalo-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
        path_ = pattern;
    }
    ~Scratch()
    {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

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

Awaitable<void> applyMany(ConfigManager& manager, int first)
{
    for (int i = 0; i < applyBatch; ++i) {
        // Two digits, so every layer file has the same size.
        const JSONValue patch = MirvaloJSON::decode(
            R"({"health":{"intervalSeconds":)" + std::to_string(10 + (first + i) % 90) + "}}");
        benchmark::DoNotOptimize(co_await manager.apply("platform", patch, ConfigOrigin::ui));
    }
}

void applyOneMember(benchmark::State& state)
{
    Scratch scratch;
    auto manager = platformManager(scratch.path());
    int round = 0;
    for (auto _ : state) benchLoop().runToCompletion(applyMany(*manager, round++ * applyBatch));
    state.SetItemsProcessed(state.iterations() * applyBatch);
}

void twoBareWrites(benchmark::State& state)
{
    Scratch scratch;
    auto manager = platformManager(scratch.path());
    benchLoop().runToCompletion(applyMany(*manager, 0));
    // The same bytes as the files a change writes, written again where they lie.
    const fs::path layer = scratch.path() / "platform.local.json";
    const fs::path meta = scratch.path() / "platform.meta.json";
    const std::string layerBytes = readWholeFile(layer);
    const std::string metaBytes = readWholeFile(meta);
    for (auto _ : state) {
        for (int i = 0; i < applyBatch; ++i) {
            AtomicFile::write(layerBytes, layer);
            AtomicFile::write(metaBytes, meta);
        }
    }
    state.SetItemsProcessed(state.iterations() * applyBatch);
}

Awaitable<void> readMany(ConfigManager& manager)
{
    for (int i = 0; i < readBatch; ++i) benchmark::DoNotOptimize(co_await manager.effectiveWithProvenance("platform"));
}

void effectiveWithProvenance(benchmark::State& state)
{
    Scratch scratch;
    auto manager = platformManager(scratch.path());
    for (auto _ : state) benchLoop().runToCompletion(readMany(*manager));
    state.SetItemsProcessed(state.iterations() * readBatch);
}

void readAndDecodeTwoLayers(benchmark::State& state)
{
    Scratch scratch;
    auto manager = platformManager(scratch.path());
    const fs::path local = scratch.path() / "platform.local.json";
    const fs::path remote = scratch.path() / "platform.remote.json";
    for (auto _ : state) {
        for (int i = 0; i < readBatch; ++i) {
            benchmark::DoNotOptimize(MirvaloJSON::decode(readWholeFile(local)));
            benchmark::DoNotOptimize(MirvaloJSON::decode(readWholeFile(remote)));
        }
    }
    state.SetItemsProcessed(state.iterations() * readBatch);
}

BENCHMARK(applyOneMember)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(twoBareWrites)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(effectiveWithProvenance)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(readAndDecodeTwoLayers)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);

// The console table as usual, and the time per batch of each benchmark kept for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    RatioReporter() : ConsoleReporter(OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Iteration && run.iterations > 0) {
                times[run.run_name.function_name] = run.real_accumulated_time / static_cast<double>(run.iterations);
            }
        }
    }
    std::map<std::string, double> times;
};

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    const auto ratio = [&](const char* measured, const char* baseline, double bound) {
        const auto a = reporter.times.find(measured);
        const auto b = reporter.times.find(baseline);
        if (a == reporter.times.end() || b == reporter.times.end() || b->second <= 0) return;
        std::printf("%-24s / %-24s = %.2f (bound %.1f)\n", measured, baseline, a->second / b->second, bound);
    };
    ratio("applyOneMember", "twoBareWrites", 1.5);
    ratio("effectiveWithProvenance", "readAndDecodeTwoLayers", 2.0);
    return 0;
}
