// The bus's round trip and throughput. A small request ("bench.echo" with {"n": 1}) goes
// through BusClient and BusServer over a real Unix-domain socket, beside a raw ping-pong of
// the same frames over a socket pair between two threads with blocking reads and writes.
// Server and clients run on event loops of their own, as two processes would: with the
// loop's default number of threads (loop_threads:0) and with one thread each
// (loop_threads:1). Every request carries the system's real 30 s time-out.
//
//   median_us   median round trip of one request (one in flight)
//   items/s     requests answered per second
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

#include "MirvaloBus/BusClient.h"
#include "MirvaloBus/BusServer.h"
#include "MirvaloBus/tests/RawFrames.h"
#include "MirvaloRuntime/EventLoop.h"
#include "MirvaloRuntime/Task.h"

using namespace mirvalo;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto requestTimeout = std::chrono::seconds(30);
constexpr int batch = 2000;

JSONValue smallParams()
{
    return JSONValue(JSONValue::Object{{"n", 1}});
}

double medianMicroseconds(std::vector<double>& samples)
{
    if (samples.empty()) {
        return 0;
    }
    auto middle = samples.begin() + static_cast<std::ptrdiff_t>(samples.size() / 2);
    std::nth_element(samples.begin(), middle, samples.end());
    return *middle;
}

double microsecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// ---- raw ping-pong ----------------------------------------------------------------------

using rawframes::framed;
using rawframes::readExactly;
using rawframes::writeAll;

void rawPingPong(benchmark::State& state)
{
    const std::string request = framed(JSONRPCMessage::request(1, "bench.echo", smallParams()).encode());
    const std::string response = framed(JSONRPCMessage::response(1, smallParams()).encode());
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        state.SkipWithError("socketpair");
        return;
    }
    std::thread echo([&] {
        std::string incoming(request.size(), '\0');
        while (readExactly(pair[1], incoming.data(), incoming.size()) && writeAll(pair[1], response)) {
        }
    });
    std::vector<double> samples;
    std::string answer(response.size(), '\0');
    for (auto _ : state) {
        for (int i = 0; i < batch; ++i) {
            const auto start = Clock::now();
            writeAll(pair[0], request);
            readExactly(pair[0], answer.data(), answer.size());
            samples.push_back(microsecondsSince(start));
        }
    }
    ::shutdown(pair[0], SHUT_RDWR);
    echo.join();
    ::close(pair[0]);
    ::close(pair[1]);
    state.SetItemsProcessed(state.iterations() * batch);
    state.counters["median_us"] = medianMicroseconds(samples);
    state.counters["frame_bytes"] = static_cast<double>(request.size());
}

// ---- the bus ----------------------------------------------------------------------------

Awaitable<JSONValue> echo(const BusServer::CallerContext&, std::optional<JSONValue> params)
{
    co_return params ? std::move(*params) : JSONValue();
}

// A server on a loop of its own and `clients` connected clients on another.
class BusSetup {
public:
    // `threads` 0: each loop has the event loop's default number of threads.
    BusSetup(int clients, unsigned threads) : serverLoop(threads), clientLoop(threads), folder(makeFolder())
    {
        serverLoop.start();
        clientLoop.start();
        BusServer::Configuration config;
        config.socketPath = folder + "/bus.sock";
        config.capabilities = {"traces"};
        server = BusServer::make(config, quietLogger("net.kelvandor.mirvalo.bus"), &serverLoop);
        server->registerMethod("bench.echo", echo);
        serverLoop.runToCompletion(server->start());
        for (int index = 0; index < clients; ++index) {
            BusClient::Configuration clientConfig;
            clientConfig.socketPath = config.socketPath;
            clientConfig.clientId = "bench-" + std::to_string(index);
            auto client = BusClient::make(clientConfig, quietLogger("net.kelvandor.mirvalo.bus-client"), &clientLoop);
            clientLoop.runToCompletion(client->connect());
            this->clients.push_back(std::move(client));
        }
    }
    ~BusSetup()
    {
        for (auto& client : clients) {
            clientLoop.runToCompletion(client->close());
        }
        serverLoop.runToCompletion(server->stop());
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }

    EventLoop serverLoop;
    EventLoop clientLoop;
    std::string folder;
    std::shared_ptr<BusServer> server;
    std::vector<std::shared_ptr<BusClient>> clients;

private:
    static std::string makeFolder()
    {
        std::string pattern = "/tmp/mirvalo-bench-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) {
            std::abort();
        }
        return pattern;
    }
    static Logger quietLogger(std::string label)
    {
        Logger logger(std::move(label), "MirvaloBus");
        logger.setLevel(LogLevel::warning);
        return logger;
    }
};

// `count` requests one after the other, each timed.
Awaitable<void> sequentialRequests(std::shared_ptr<BusClient> client, int count, std::vector<double>* samples)
{
    const JSONValue params = smallParams();
    for (int i = 0; i < count; ++i) {
        const auto start = Clock::now();
        benchmark::DoNotOptimize(co_await client->request("bench.echo", params, requestTimeout));
        if (samples) {
            samples->push_back(microsecondsSince(start));
        }
    }
}

// `inFlight` tasks per client, sharing `count` requests per client.
Awaitable<void> concurrentRequests(std::vector<std::shared_ptr<BusClient>> clients, EventLoop* loop, int inFlight,
    int count)
{
    std::vector<Task<void>> tasks;
    for (auto& client : clients) {
        for (int lane = 0; lane < inFlight; ++lane) {
            tasks.push_back(spawn(loop->executor(), sequentialRequests(client, count / inFlight, nullptr)));
        }
    }
    for (auto& task : tasks) {
        co_await task.wait();
    }
}

void busRoundTrip(benchmark::State& state)
{
    BusSetup setup(1, static_cast<unsigned>(state.range(0)));
    std::vector<double> samples;
    samples.reserve(100000);
    for (auto _ : state) {
        setup.clientLoop.runToCompletion(sequentialRequests(setup.clients[0], batch, &samples));
    }
    state.SetItemsProcessed(state.iterations() * batch);
    state.counters["median_us"] = medianMicroseconds(samples);
}

void busThroughput(benchmark::State& state)
{
    const int clients = static_cast<int>(state.range(0));
    const int inFlight = static_cast<int>(state.range(1));
    BusSetup setup(clients, static_cast<unsigned>(state.range(2)));
    for (auto _ : state) {
        setup.clientLoop.runToCompletion(concurrentRequests(setup.clients, &setup.clientLoop, inFlight, batch));
    }
    state.SetItemsProcessed(state.iterations() * batch * clients);
}

} // namespace

// Each is measured five times; the report gives the median of the five runs. The machine
// is shared, so single runs vary.
BENCHMARK(rawPingPong)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
// loop_threads 0: the event loop's default thread count on each side; 1: one thread each.
BENCHMARK(busRoundTrip)
    ->ArgNames({"loop_threads"})
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(busThroughput)
    ->ArgNames({"clients", "in_flight", "loop_threads"})
    ->Args({1, 16, 0})
    ->Args({8, 1, 0})
    ->Args({8, 16, 0})
    ->Args({1, 16, 1})
    ->Args({8, 1, 1})
    ->Args({8, 16, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

BENCHMARK_MAIN();
