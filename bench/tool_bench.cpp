// A tool call over the bus against what it cannot avoid, measured side by side in each round so that a busy
// processor weighs on both alike. A caller asks "tool.call" of a small tool that another client owns: the agent's
// side checks the call, asks the owner over the bus and appends an audit row. The anchor is two bare bus round trips
// (caller to agent, agent to owner) plus one audit append on the same disk. Agent, caller and owner each run on a
// loop of their own, as three processes would.
//
//   tool_us    median round trip of one "tool.call"
//   anchor_us  2 x the median bare round trip + the median audit append
//   ratio      tool_us / anchor_us (goal: 1.5 at most)
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "bench/BenchFolder.h"
#include "MirvaloBus/BusClient.h"
#include "MirvaloBus/BusServer.h"
#include "MirvaloProtocol/MirvaloJSON.h"
#include "MirvaloRuntime/EventLoop.h"
#include "MirvaloStore/AuditStore.h"
#include "MirvaloStore/SQLiteDatabase.h"
#include "mirvalo_agentd/tools/BrokerAPI.h"
#include "mirvalo_agentd/tools/ToolBroker.h"

using namespace mirvalo;
using namespace std::chrono_literals;

namespace {

constexpr int batch = 200;

using Clock = std::chrono::steady_clock;

Logger quietLogger(std::string label)
{
    Logger logger(std::move(label), "mirvalo_agentd");
    logger.setLevel(LogLevel::error);
    return logger;
}

double median(std::vector<double> samples)
{
    auto middle = samples.begin() + static_cast<std::ptrdiff_t>(samples.size() / 2);
    std::nth_element(samples.begin(), middle, samples.end());
    return *middle;
}

Awaitable<JSONValue> smallAnswer(std::optional<JSONValue>)
{
    co_return JSONValue(JSONValue::Object{{"ok", true}});
}

class Setup {
public:
    Setup() : agentLoop(1), callerLoop(1), ownerLoop(1)
    {
        agentLoop.start();
        callerLoop.start();
        ownerLoop.start();
        auto database = std::make_shared<SQLiteDatabase>((folder.path() / "audit.sqlite").string());
        auto audit = std::make_shared<AuditStore>(database);
        anchorAudit = std::make_shared<AuditStore>(
            std::make_shared<SQLiteDatabase>((folder.path() / "anchor.sqlite").string()));

        BusServer::Configuration config;
        config.socketPath = (folder.path() / "bus.sock").string();
        server = BusServer::make(config, quietLogger("bus"), &agentLoop);
        broker = ToolBroker::make(
            agentLoop.executor(), audit, quietLogger("tools"), folder.path() / "payloads");
        agentLoop.runToCompletion(BrokerAPI::registerMethods(server, broker, audit, {}, quietLogger("tools")));
        server->registerMethod("bench.nothing",
            [](const BusServer::CallerContext&, std::optional<JSONValue>) -> Awaitable<JSONValue> {
                co_return JSONValue(JSONValue::Object{{"ok", true}});
            });
        agentLoop.runToCompletion(server->start());
        agentLoop.runToCompletion(broker->registerDynamic("bench.owner", ToolDescriptor{"small", "pequeña", {}}));
        agentLoop.runToCompletion(broker->grant({"bench.owner/small"}, "bench.caller"));

        owner = connect("bench.owner", ownerLoop);
        owner->registerHandler("tool.call", smallAnswer);
        ownerLoop.runToCompletion(owner->connect());
        caller = connect("bench.caller", callerLoop);
        callerLoop.runToCompletion(caller->connect());
    }

    ~Setup()
    {
        callerLoop.runToCompletion(caller->close());
        ownerLoop.runToCompletion(owner->close());
        agentLoop.runToCompletion(server->stop());
    }

    std::shared_ptr<BusClient> connect(const std::string& id, EventLoop& loop)
    {
        BusClient::Configuration config;
        config.socketPath = (folder.path() / "bus.sock").string();
        config.clientId = id;
        return BusClient::make(config, quietLogger("bus-client"), &loop);
    }

    // One round trip of each request, `count` times, every one timed.
    std::vector<double> requests(const std::string& method, const JSONValue& params, int count)
    {
        std::vector<double> samples;
        callerLoop.runToCompletion([&]() -> Awaitable<void> {
            for (int i = 0; i < count; ++i) {
                const auto start = Clock::now();
                benchmark::DoNotOptimize(co_await caller->request(method, params, 60s));
                samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
            }
        }());
        return samples;
    }

    std::vector<double> appends(int count)
    {
        std::vector<double> samples;
        for (int i = 0; i < count; ++i) {
            const auto start = Clock::now();
            anchorAudit->record("bench.caller", "bench.owner/small", "agent", "ok", 0.1, "c");
            samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        }
        return samples;
    }

    EventLoop agentLoop;
    EventLoop callerLoop;
    EventLoop ownerLoop;
    bench::BenchFolder folder;
    std::shared_ptr<AuditStore> anchorAudit;
    std::shared_ptr<BusServer> server;
    std::shared_ptr<ToolBroker> broker;
    std::shared_ptr<BusClient> owner;
    std::shared_ptr<BusClient> caller;
};

void toolCall(benchmark::State& state)
{
    Setup setup;
    const JSONValue call = MirvaloJSON::decode(R"({"tool": "bench.owner/small", "args": {"n": 1}})");
    const JSONValue bare = MirvaloJSON::decode(R"({"n": 1})");
    std::vector<double> tool;
    std::vector<double> trip;
    std::vector<double> append;
    for (auto _ : state) {
        const auto start = Clock::now();
        auto calls = setup.requests("tool.call", call, batch);
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        tool.insert(tool.end(), calls.begin(), calls.end());
        auto trips = setup.requests("bench.nothing", bare, batch);
        trip.insert(trip.end(), trips.begin(), trips.end());
        auto rows = setup.appends(batch);
        append.insert(append.end(), rows.begin(), rows.end());
    }
    const double toolUs = median(tool);
    const double tripUs = median(trip);
    const double appendUs = median(append);
    const double anchorUs = 2 * tripUs + appendUs;
    state.counters["tool_us"] = toolUs;
    state.counters["trip_us"] = tripUs;
    state.counters["append_us"] = appendUs;
    state.counters["anchor_us"] = anchorUs;
    state.counters["ratio"] = toolUs / anchorUs;
    state.SetItemsProcessed(state.iterations() * batch);
}

} // namespace

BENCHMARK(toolCall)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

BENCHMARK_MAIN();
