// The configuration methods over the bus against what they cannot avoid, measured side by side in
// each round so that a busy processor weighs on both alike; the counter "ratio" is the method's
// time over the anchor's:
// - "config.get" of "platform" against a bare bus request with the same params and an answer of
//   the same bytes (bound: 2);
// - "config.patch" of one member of "platform" against a bare bus request plus one direct
//   `ConfigManager::apply` of the same patch on a manager of its own (bound: 1.2).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/BenchFolder.h"
#include "MirvaloBus/BusClient.h"
#include "MirvaloBus/BusServer.h"
#include "MirvaloPlatform/AtomicFile.h"
#include "MirvaloProtocol/MirvaloJSON.h"
#include "MirvaloRuntime/EventLoop.h"
#include "mirvalo_agentd/configuration/ConfigAPI.h"
#include "mirvalo_agentd/configuration/ConfigManager.h"
#include "mirvalo_agentd/configuration/PlatformConfigSchema.h"

using namespace mirvalo;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr int batch = 200;

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

Logger quietLogger(std::string label)
{
    Logger logger(std::move(label), "mirvalo_agentd");
    logger.setLevel(LogLevel::error);
    return logger;
}

JSONValue json(const std::string& text)
{
    return MirvaloJSON::decode(text);
}

JSONValue intervalPatch(int round)
{
    // Two digits, so every layer file has the same size.
    return json(R"({"health":{"intervalSeconds":)" + std::to_string(10 + round % 90) + "}}");
}

// A manager with "platform" registered on a folder of its own, its layers as in the example of
// two layers (local channel, remote owner).
std::shared_ptr<ConfigManager> platformManager(EventLoop& loop, const fs::path& folder)
{
    fs::create_directories(folder);
    AtomicFile::write(R"({"updates":{"channel":"beta"}})", folder / "platform.local.json");
    AtomicFile::write(R"({"updates":{"owner":"mdm"}})", folder / "platform.remote.json");
    auto manager = std::make_shared<ConfigManager>(loop.executor(), folder, quietLogger("config"));
    loop.runToCompletion(manager->registerSubject("platform", PlatformConfigSchema::schema()));
    return manager;
}

// The agent's side (bus and managers) on one loop, the client on another.
class Setup {
public:
    Setup() : serverLoop(1), clientLoop(1)
    {
        serverLoop.start();
        clientLoop.start();
        managed = platformManager(serverLoop, folder.path() / "managed");
        direct = platformManager(serverLoop, folder.path() / "direct");

        BusServer::Configuration config;
        config.socketPath = (folder.path() / "bus.sock").string();
        server = BusServer::make(config, quietLogger("bus"), &serverLoop);
        ConfigAPI::registerMethods(
            server, managed, [](std::string) -> Awaitable<void> { co_return; }, quietLogger("config"));
        // The bare anchor answers what "config.get" answers, bytes and all.
        sameAnswer = serverLoop.runToCompletion(managed->effective("platform"));
        server->registerMethod("bench.same",
            [this](const BusServer::CallerContext&, std::optional<JSONValue>) -> Awaitable<JSONValue> {
                co_return sameAnswer;
            });
        server->registerMethod("bench.nothing",
            [](const BusServer::CallerContext&, std::optional<JSONValue>) -> Awaitable<JSONValue> {
                co_return JSONValue(JSONValue::Object{});
            });
        serverLoop.runToCompletion(server->start());

        BusClient::Configuration clientConfig;
        clientConfig.socketPath = config.socketPath;
        clientConfig.clientId = "bench-0";
        client = BusClient::make(clientConfig, quietLogger("bus-client"), &clientLoop);
        clientLoop.runToCompletion(client->connect());
    }

    ~Setup()
    {
        clientLoop.runToCompletion(client->close());
        serverLoop.runToCompletion(server->stop());
    }

    double requests(const std::string& method, const JSONValue& params, int count)
    {
        const auto start = Clock::now();
        clientLoop.runToCompletion([&]() -> Awaitable<void> {
            for (int i = 0; i < count; ++i)
                benchmark::DoNotOptimize(co_await client->request(method, params, 60s));
        }());
        return secondsSince(start);
    }

    EventLoop serverLoop;
    EventLoop clientLoop;
    bench::BenchFolder folder;
    std::shared_ptr<ConfigManager> managed;
    std::shared_ptr<ConfigManager> direct;
    JSONValue sameAnswer;
    std::shared_ptr<BusServer> server;
    std::shared_ptr<BusClient> client;
};

void configGet(benchmark::State& state)
{
    Setup setup;
    const JSONValue params = json(R"({"subject":"platform"})");
    double method = 0;
    double bare = 0;
    for (auto _ : state) {
        const double get = setup.requests("config.get", params, batch);
        state.SetIterationTime(get);
        method += get;
        bare += setup.requests("bench.same", params, batch);
    }
    state.counters["bare_us"] = benchmark::Counter(bare * 1e6 / static_cast<double>(state.iterations() * batch));
    state.counters["ratio"] = benchmark::Counter(bare > 0 ? method / bare : 0);
    state.SetItemsProcessed(state.iterations() * batch);
}

void configPatch(benchmark::State& state)
{
    Setup setup;
    double method = 0;
    double anchor = 0;
    int round = 0;
    for (auto _ : state) {
        const JSONValue patch = intervalPatch(round++);
        JSONValue::Object params{{"subject", JSONValue("platform")}, {"patch", patch}};
        const double change = setup.requests("config.patch", JSONValue(std::move(params)), 1);
        state.SetIterationTime(change);
        method += change;

        state.PauseTiming();
        const auto start = Clock::now();
        setup.requests("bench.nothing", JSONValue(JSONValue::Object{}), 1);
        setup.serverLoop.runToCompletion(setup.direct->apply("platform", patch, ConfigOrigin::agent));
        anchor += secondsSince(start);
        state.ResumeTiming();
    }
    state.counters["bareAndApply_ms"] = benchmark::Counter(anchor * 1e3 / static_cast<double>(state.iterations()));
    state.counters["ratio"] = benchmark::Counter(anchor > 0 ? method / anchor : 0);
}

BENCHMARK(configGet)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(3.0);
BENCHMARK(configPatch)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(5.0);

} // namespace

BENCHMARK_MAIN();
