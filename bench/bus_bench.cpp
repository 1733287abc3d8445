// The bus's round trip and throughput, with two anchors measured in the same run. A small
// request ("bench.echo" with {"n": 1}) goes through BusClient and BusServer over a real
// Unix-domain socket. The anchors:
//   rawPingPong  the same frames over a socket pair between two threads with blocking reads
//                and writes: what the socket itself costs;
//   dbusCall     a D-Bus method call carrying the same JSON text as a string, through a
//                private dbus-daemon the benchmark starts (skipped, with a note, when the
//                daemon or the D-Bus client library is not there).
// Server and clients run on event loops of their own, as two processes would: with the
// default number of loops (loops:0) and with one loop each (loops:1). Every request carries
// the system's real 30 s time-out; the requests run on their client's own loop.
//
//   median_us   median round trip of one request (one in flight)
//   items/s     requests answered per second
//
// At the end the program prints the bus's median round trip against the anchors, and the
// throughput of 8 clients with one request in flight each, beside the goals.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#if MIRVALO_BENCH_DBUS
#include <dbus/dbus.h>
#endif

#include "bench/BenchFolder.h"
#include "MirvaloBus/BusClient.h"
#include "MirvaloBus/BusServer.h"
#include "MirvaloBus/tests/RawFrames.h"
#include "MirvaloProtocol/MirvaloJSON.h"
#include "MirvaloRuntime/EventLoop.h"
#include "MirvaloRuntime/Task.h"

extern char** environ;

using namespace mirvalo;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto requestTimeout = std::chrono::seconds(30);
constexpr int batch = 2000;

JSONValue smallParams()
{
    return JSONValue(JSONValue::Object{{"n", 1}});
}

double median(std::vector<double> samples)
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

// What each benchmark measured in every one of its runs, for the summary at the end.
class Figures {
public:
    void add(const std::string& key, double value)
    {
        std::lock_guard lock(mutex_);
        values_[key].push_back(value);
    }
    std::optional<double> medianOf(const std::string& key) const
    {
        std::lock_guard lock(mutex_);
        auto found = values_.find(key);
        if (found == values_.end()) {
            return std::nullopt;
        }
        return median(found->second);
    }

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::vector<double>> values_;
};

Figures figures;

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
    const double middle = median(std::move(samples));
    state.counters["median_us"] = middle;
    state.counters["frame_bytes"] = static_cast<double>(request.size());
    figures.add("raw", middle);
}

// ---- D-Bus through a private daemon -----------------------------------------------------

#if MIRVALO_BENCH_DBUS

constexpr const char* dbusName = "net.kelvandor.mirvalo.BenchEcho";
constexpr const char* dbusPath = "/net/kelvandor/mirvalo/BenchEcho";

// A dbus-daemon of the benchmark's own, listening on a socket in a temporary folder.
class PrivateDaemon {
public:
    PrivateDaemon()
    {
        const std::string socket = (folder_.path() / "dbus.sock").string();
        const std::string config = (folder_.path() / "bus.conf").string();
        std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                                 " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                                 "<busconfig><type>session</type><listen>unix:path="
                              << socket
                              << "</listen><auth>EXTERNAL</auth>"
                                 "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                                 "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
        std::string configOption = "--config-file=" + config;
        char program[] = "dbus-daemon";
        char noFork[] = "--nofork";
        char* arguments[] = {program, configOption.data(), noFork, nullptr};
        if (::posix_spawnp(&pid_, program, nullptr, nullptr, arguments, environ) != 0) {
            pid_ = -1;
            return;
        }
        address_ = "unix:path=" + socket;
        // The daemon is ready once its socket file exists.
        for (int attempt = 0; attempt < 500 && !std::filesystem::exists(socket); ++attempt) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!std::filesystem::exists(socket)) {
            address_.clear();
        }
    }
    ~PrivateDaemon()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }

    // Empty when the daemon did not start.
    const std::string& address() const { return address_; }

private:
    bench::BenchFolder folder_;
    pid_t pid_ = -1;
    std::string address_;
};

DBusConnection* openConnection(const std::string& address)
{
    DBusError error;
    dbus_error_init(&error);
    DBusConnection* connection = dbus_connection_open_private(address.c_str(), &error);
    if (connection && !dbus_bus_register(connection, &error)) {
        dbus_connection_close(connection);
        dbus_connection_unref(connection);
        connection = nullptr;
    }
    dbus_error_free(&error);
    return connection;
}

void closeConnection(DBusConnection* connection)
{
    dbus_connection_close(connection);
    dbus_connection_unref(connection);
}

// Owns the benchmark's name on the bus and answers each Echo call with its own argument.
void serveEcho(DBusConnection* connection, const std::atomic<bool>& stopping)
{
    while (!stopping.load() && dbus_connection_read_write(connection, 100)) {
        while (DBusMessage* message = dbus_connection_pop_message(connection)) {
            if (dbus_message_is_method_call(message, dbusName, "Echo")) {
                const char* text = "";
                dbus_message_get_args(message, nullptr, DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID);
                DBusMessage* reply = dbus_message_new_method_return(message);
                dbus_message_append_args(reply, DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID);
                dbus_connection_send(connection, reply, nullptr);
                dbus_connection_flush(connection);
                dbus_message_unref(reply);
            }
            dbus_message_unref(message);
        }
    }
}

void dbusCall(benchmark::State& state)
{
    dbus_threads_init_default();
    PrivateDaemon daemon;
    if (daemon.address().empty()) {
        std::printf("note: dbus-daemon could not be started; the D-Bus anchor is skipped\n");
        state.SkipWithError("no dbus-daemon");
        return;
    }
    DBusConnection* server = openConnection(daemon.address());
    DBusConnection* client = openConnection(daemon.address());
    if (!server || !client) {
        state.SkipWithError("no connection to the private dbus-daemon");
        return;
    }
    DBusError error;
    dbus_error_init(&error);
    dbus_bus_request_name(server, dbusName, DBUS_NAME_FLAG_DO_NOT_QUEUE, &error);
    dbus_error_free(&error);
    std::atomic<bool> stopping{false};
    std::thread serving([&] { serveEcho(server, stopping); });

    const std::string text = MirvaloJSON::encode(smallParams());
    const char* argument = text.c_str();
    std::vector<double> samples;
    bool failed = false;
    for (auto _ : state) {
        for (int i = 0; i < batch && !failed; ++i) {
            const auto start = Clock::now();
            DBusMessage* call = dbus_message_new_method_call(dbusName, dbusPath, dbusName, "Echo");
            dbus_message_append_args(call, DBUS_TYPE_STRING, &argument, DBUS_TYPE_INVALID);
            DBusMessage* reply = dbus_connection_send_with_reply_and_block(client, call, 30000, &error);
            const char* answer = nullptr;
            if (!reply || !dbus_message_get_args(reply, &error, DBUS_TYPE_STRING, &answer, DBUS_TYPE_INVALID)) {
                failed = true;
            }
            benchmark::DoNotOptimize(answer);
            samples.push_back(microsecondsSince(start));
            dbus_message_unref(call);
            if (reply) {
                dbus_message_unref(reply);
            }
        }
    }
    dbus_error_free(&error);
    stopping = true;
    serving.join();
    closeConnection(client);
    closeConnection(server);
    if (failed) {
        state.SkipWithError("a D-Bus call failed");
        return;
    }
    state.SetItemsProcessed(state.iterations() * batch);
    const double middle = median(std::move(samples));
    state.counters["median_us"] = middle;
    figures.add("dbus", middle);
}

#endif

// ---- the bus ----------------------------------------------------------------------------

Awaitable<JSONValue> echo(const BusServer::CallerContext&, std::optional<JSONValue> params)
{
    co_return params ? std::move(*params) : JSONValue();
}

Logger quietLogger(std::string label)
{
    Logger logger(std::move(label), "MirvaloBus");
    logger.setLevel(LogLevel::warning);
    return logger;
}

// A server on loops of its own and `clients` connected clients on others.
class BusSetup {
public:
    // `loops` 0: each side has the default number of loops.
    BusSetup(int clients, unsigned loops) : serverLoop(loops), clientLoop(loops)
    {
        serverLoop.start();
        clientLoop.start();
        BusServer::Configuration config;
        config.socketPath = (folder.path() / "bus.sock").string();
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
    }

    EventLoop serverLoop;
    EventLoop clientLoop;
    bench::BenchFolder folder;
    std::shared_ptr<BusServer> server;
    std::vector<std::shared_ptr<BusClient>> clients;
};

// `count` requests one after the other, each timed when `samples` is given.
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

// `inFlight` tasks per client, each on its client's loop, sharing `count` requests per client.
Awaitable<void> concurrentRequests(std::vector<std::shared_ptr<BusClient>> clients, int inFlight, int count)
{
    std::vector<Task<void>> tasks;
    for (auto& client : clients) {
        for (int lane = 0; lane < inFlight; ++lane) {
            tasks.push_back(spawn(makeStrand(client->strand()), sequentialRequests(client, count / inFlight, nullptr)));
        }
    }
    for (auto& task : tasks) {
        co_await task.wait();
    }
}

void busRoundTrip(benchmark::State& state)
{
    const auto loops = static_cast<unsigned>(state.range(0));
    BusSetup setup(1, loops);
    const auto& client = setup.clients[0];
    std::vector<double> samples;
    samples.reserve(100000);
    for (auto _ : state) {
        auto run = spawn(makeStrand(client->strand()), sequentialRequests(client, batch, &samples));
        setup.clientLoop.runToCompletion(run.wait());
    }
    state.SetItemsProcessed(state.iterations() * batch);
    const double middle = median(std::move(samples));
    state.counters["median_us"] = middle;
    figures.add("bus/loops:" + std::to_string(loops), middle);
}

void busThroughput(benchmark::State& state)
{
    const int clients = static_cast<int>(state.range(0));
    const int inFlight = static_cast<int>(state.range(1));
    const auto loops = static_cast<unsigned>(state.range(2));
    BusSetup setup(clients, loops);
    const auto start = Clock::now();
    for (auto _ : state) {
        setup.clientLoop.runToCompletion(concurrentRequests(setup.clients, inFlight, batch));
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetItemsProcessed(state.iterations() * batch * clients);
    figures.add("throughput/" + std::to_string(clients) + "x" + std::to_string(inFlight) + "/loops:" +
            std::to_string(loops),
        static_cast<double>(state.iterations()) * batch * clients / seconds);
}

void printSummary()
{
    const auto raw = figures.medianOf("raw");
    const auto dbus = figures.medianOf("dbus");
    std::printf("\nsummary (medians over the repetitions of this run)\n");
    std::printf("  raw ping-pong          %8.1f us\n", raw.value_or(0));
    if (dbus) {
        std::printf("  D-Bus call             %8.1f us\n", *dbus);
    } else {
        std::printf("  D-Bus call                  -     (skipped)\n");
    }
    for (const char* loops : {"0", "1"}) {
        const auto bus = figures.medianOf(std::string("bus/loops:") + loops);
        if (!bus) {
            continue;
        }
        std::printf("  bus round trip loops:%s %8.1f us   %.2fx raw (goal <= 1.5)", loops, *bus, raw ? *bus / *raw : 0);
        if (dbus) {
            std::printf("   %.2fx D-Bus (goal <= 0.5)", *bus / *dbus);
        }
        std::printf("\n");
    }
    for (const char* loops : {"0", "1"}) {
        if (const auto rate = figures.medianOf(std::string("throughput/8x1/loops:") + loops)) {
            std::printf("  8 clients x 1 in flight loops:%s  %9.0f requests/s (goal >= 150000)\n", loops, *rate);
        }
    }
}

} // namespace

// Each is measured five times; the report gives the median of the five runs. The machine
// is shared, so single runs vary.
BENCHMARK(rawPingPong)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
#if MIRVALO_BENCH_DBUS
BENCHMARK(dbusCall)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
#endif
// loops 0: the default number of loops on each side; 1: one loop, so one thread, each.
BENCHMARK(busRoundTrip)
    ->ArgNames({"loops"})
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(busThroughput)
    ->ArgNames({"clients", "in_flight", "loops"})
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

int main(int argc, char** argv)
{
#if !MIRVALO_BENCH_DBUS
    std::printf("note: built without the D-Bus client library (libdbus-1-dev); the D-Bus anchor is skipped\n");
#endif
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    printSummary();
    return 0;
}
