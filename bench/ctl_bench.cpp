// `mirvaloctl status` against the real agent in development mode with 20 test services, timed from the launch of the
// tool to its exit, against what it cannot avoid: the launch of the same program that only prints its version
// (`mirvaloctl --version`) plus one connect, hello and "ctl.status" from a bus client in this process. Both sides are
// timed in the same round, one after the other, so the machine's other work falls on both alike; the figures are the
// medians and their ratio.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "MirvaloBus/BusClient.h"
#include "MirvaloPlatform/FileDescriptor.h"
#include "MirvaloPlatform/ProcessHandle.h"
#include "MirvaloPlatform/ProcessLauncher.h"
#include "MirvaloRuntime/EventLoop.h"
#include "bench/BenchAgent.h"
#include "bench/BenchFolder.h"

using namespace mirvalo;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Milliseconds = std::chrono::duration<double, std::milli>;

namespace {

constexpr int serviceCount = 20;

// The agent on a fresh root with the test services, up and every service running; stopped at the end.
class RunningAgent {
public:
    RunningAgent()
    {
        bench::installTestServices(root(), serviceCount, MIRVALO_TEST_SERVICE);
        const fs::path log = scratch_.path() / "agent.log";
        agent_ = bench::launchDevAgent(scratch_.path(), root(), log);
        const auto deadline = Clock::now() + std::chrono::minutes(2);
        for (;;) {
            const std::string text = bench::contents(log);
            if (text.find("plataforma arriba") != std::string::npos
                && bench::occurrences(text, "] running\n") >= static_cast<std::size_t>(serviceCount))
                break;
            if (Clock::now() > deadline || agent_->hasEnded()) throw std::runtime_error("el agente no llegó arriba");
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    ~RunningAgent() { bench::stopAgent(*agent_); }

    fs::path root() const { return scratch_.path() / "root"; }

private:
    bench::BenchFolder scratch_;
    std::optional<ProcessHandle> agent_;
};

// Runs the tool to its end with its output to the null device; the time from the launch to the reaped exit.
Milliseconds runTool(const std::vector<std::string>& arguments)
{
    FileDescriptor null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    LaunchRequest request{.executable = MIRVALOCTL, .arguments = arguments, .environment = {{"PATH", "/usr/bin:/bin"}}};
    request.stdoutFD = null.get();
    request.stderrFD = null.get();
    const auto started = Clock::now();
    const LaunchResult launched = ProcessLauncher::launch(request);
    if (launched.error != 0) throw std::runtime_error("mirvaloctl no arranca");
    auto tool = ProcessHandle::open(launched.pid);
    tool->waitForEnd(std::chrono::minutes(1));
    if (tool->reap() != 0) throw std::runtime_error("mirvaloctl terminó con error");
    return Clock::now() - started;
}

// One connect, hello and "ctl.status" from this process, and the close.
Milliseconds statusInProcess(EventLoop& loop, const fs::path& root)
{
    const auto started = Clock::now();
    BusClient::Configuration configuration;
    configuration.socketPath = (root / "run/bus.sock").string();
    configuration.clientId = "mirvaloctl-1";
    auto client = BusClient::make(std::move(configuration), BusClient::defaultLogger(), &loop);
    loop.runToCompletion(client->connect());
    const JSONValue answer
        = loop.runToCompletion(client->request("ctl.status", std::nullopt, std::chrono::seconds(30)));
    loop.runToCompletion(client->close());
    if (!answer.find("services")) throw std::runtime_error("ctl.status sin servicios");
    return Clock::now() - started;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

void statusAgainstVersionAndOneRequest(benchmark::State& state)
{
    RunningAgent agent;
    EventLoop loop(1);
    const std::string root = agent.root().string();
    std::vector<double> status;
    std::vector<double> baseline;
    for (auto _ : state) {
        const Milliseconds tool = runTool({"status", "--root", root});
        const Milliseconds version = runTool({"--version"});
        const Milliseconds request = statusInProcess(loop, agent.root());
        status.push_back(tool.count());
        baseline.push_back((version + request).count());
        state.SetIterationTime(std::chrono::duration<double>(tool).count());
    }
    loop.stop();
    state.counters["status_ms"] = median(status);
    state.counters["baseline_ms"] = median(baseline);
    state.counters["ratio"] = median(status) / median(baseline);
}

} // namespace

BENCHMARK(statusAgainstVersionAndOneRequest)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(40);
BENCHMARK_MAIN();
