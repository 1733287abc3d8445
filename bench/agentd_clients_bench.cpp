// Small requests through the real agent's bus with 1, 8, 100 and 1,000 connected clients, and the agent's
// resident memory per idle client. The agent runs in development mode on a fresh data root with no service; the
// clients are raw connections driven from one thread of this process, each with one request out at a time.
// Two requests: "ctl.list", which goes through the supervisor, and an unknown method, which the bus answers
// on the connection's own loop. At the end the figures of the run are set against the goals: the 1,000-client
// throughput within 80 % of the 8-client one, and under 64 KiB of agent memory per idle client.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchAgent.h"
#include "bench/BenchFolder.h"
#include "MirvaloPlatform/FileDescriptor.h"
#include "MirvaloPlatform/ProcessHandle.h"

using namespace mirvalo;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

std::string framed(const std::string& payload)
{
    const auto size = static_cast<std::uint32_t>(payload.size());
    std::string frame{static_cast<char>(size >> 24), static_cast<char>(size >> 16), static_cast<char>(size >> 8),
        static_cast<char>(size)};
    return frame + payload;
}

// The real agent in development mode on a data root of its own, from its start to its orderly stop.
class Agent {
public:
    Agent()
    {
        const fs::path root = folder_.path() / "root";
        const fs::path log = folder_.path() / "agent.log";
        process_ = bench::launchDevAgent(folder_.path(), root, log);
        const auto deadline = Clock::now() + std::chrono::minutes(1);
        while (bench::contents(log).find("plataforma arriba") == std::string::npos) {
            if (Clock::now() > deadline || process_->hasEnded()) throw std::runtime_error("el agente no arrancó");
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        socket_ = root / "run/bus.sock";
    }
    ~Agent() { bench::stopAgent(*process_); }

    const fs::path& socket() const { return socket_; }

    std::size_t residentKiB() const
    {
        std::ifstream status("/proc/" + std::to_string(process_->pid()) + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("VmRSS:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10);
        return 0;
    }

private:
    bench::BenchFolder folder_;
    std::optional<ProcessHandle> process_;
    fs::path socket_;
};

// `count` connections that have said hello, driven from the calling thread.
class Clients {
public:
    Clients(const fs::path& socket, std::size_t count) : epoll_(::epoll_create1(EPOLL_CLOEXEC))
    {
        for (std::size_t index = 0; index < count; ++index) {
            FileDescriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
            if (!fd || ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
                throw std::runtime_error(std::string("connect: ") + std::strerror(errno));
            ::fcntl(fd.get(), F_SETFL, O_NONBLOCK);
            epoll_event event{.events = EPOLLIN, .data = {.u64 = index}};
            ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd.get(), &event);
            connections_.push_back({std::move(fd), {}, 0});
        }
        for (std::size_t index = 0; index < count; ++index) {
            const std::string hello = R"({"jsonrpc":"2.0","id":0,"method":"service.hello","params":{"clientId":"mirvaloctl-)"
                + std::to_string(index) + R"(","protocolVersion":"1.1.0","capabilities":[]}})";
            connections_[index].waiting = 1;
            send(connections_[index], framed(hello));
        }
        drain();
    }

    // Every client asks `perClient` times, one request at a time, all side by side. Returns the seconds taken.
    double ask(const std::string& payload, std::size_t perClient)
    {
        const std::string frame = framed(payload);
        const auto start = Clock::now();
        for (Connection& connection : connections_) {
            connection.waiting = perClient;
            send(connection, frame);
        }
        drain(&frame);
        return std::chrono::duration<double>(Clock::now() - start).count();
    }

private:
    struct Connection {
        FileDescriptor fd;
        std::string buffer;
        std::size_t waiting = 0; // answers still to come
    };

    static void send(Connection& connection, const std::string& frame)
    {
        std::string_view left(frame);
        while (!left.empty()) {
            const ssize_t sent = ::send(connection.fd.get(), left.data(), left.size(), MSG_NOSIGNAL);
            if (sent < 0 && errno == EAGAIN) {
                std::this_thread::yield();
                continue;
            }
            if (sent <= 0) throw std::runtime_error("send");
            left.remove_prefix(static_cast<std::size_t>(sent));
        }
    }

    // Reads answers until every connection has had all of its own; each answer sends the next request.
    void drain(const std::string* next = nullptr)
    {
        std::size_t open = 0;
        for (const Connection& connection : connections_) open += connection.waiting > 0;
        std::vector<epoll_event> events(256);
        char chunk[64 * 1024];
        while (open > 0) {
            const int ready = ::epoll_wait(epoll_.get(), events.data(), static_cast<int>(events.size()), 60000);
            if (ready <= 0) throw std::runtime_error("el agente dejó de responder");
            for (int e = 0; e < ready; ++e) {
                Connection& connection = connections_[events[e].data.u64];
                for (;;) {
                    const ssize_t got = ::recv(connection.fd.get(), chunk, sizeof chunk, 0);
                    if (got < 0 && errno == EAGAIN) break;
                    if (got <= 0) throw std::runtime_error("el agente cerró una conexión");
                    connection.buffer.append(chunk, static_cast<std::size_t>(got));
                }
                std::size_t at = 0;
                while (connection.buffer.size() - at >= 4) {
                    const auto* header = reinterpret_cast<const unsigned char*>(connection.buffer.data() + at);
                    const std::size_t size = (std::size_t{header[0]} << 24) | (header[1] << 16) | (header[2] << 8) | header[3];
                    if (connection.buffer.size() - at < 4 + size) break;
                    at += 4 + size;
                    if (connection.waiting == 0) continue; // a notification
                    if (--connection.waiting == 0) --open;
                    else if (next) send(connection, *next);
                }
                connection.buffer.erase(0, at);
            }
        }
    }

    FileDescriptor epoll_;
    std::vector<Connection> connections_;
};

// The figures of this run, for the summary against the goals.
std::map<std::string, double>& figures()
{
    static std::map<std::string, double> all;
    return all;
}

const char* const listRequest = R"({"jsonrpc":"2.0","id":1,"method":"ctl.list"})";
const char* const unknownRequest = R"({"jsonrpc":"2.0","id":1,"method":"banco.nada"})";

void requests(benchmark::State& state, const char* payload, const char* name)
{
    static Agent agent; // one agent for every client count: connections come and go between them
    const auto clients = static_cast<std::size_t>(state.range(0));
    Clients connected(agent.socket(), clients);
    // About 20,000 requests per iteration, at least 5 per client.
    const std::size_t perClient = std::max<std::size_t>(5, 20000 / clients);
    double total = 0;
    for (auto _ : state) {
        const double seconds = connected.ask(payload, perClient);
        state.SetIterationTime(seconds);
        total += seconds;
    }
    const double perSecond = static_cast<double>(perClient * clients * state.iterations()) / total;
    state.counters["peticiones/s"] = perSecond;
    figures()[std::string(name) + "/" + std::to_string(clients)] = perSecond;
}

void listRequests(benchmark::State& state)
{
    requests(state, listRequest, "ctl.list");
}

void unknownRequests(benchmark::State& state)
{
    requests(state, unknownRequest, "desconocido");
}

// Connected and past their hello, then nothing: what the agent holds per client, on an agent of its own that has
// had no client before.
void idleClientMemory(benchmark::State& state)
{
    const auto clients = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        Agent agent;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const std::size_t before = agent.residentKiB();
        Clients idle(agent.socket(), clients);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const double perClient = static_cast<double>(agent.residentKiB() - before) / static_cast<double>(clients);
        state.counters["KiB/cliente"] = perClient;
        figures()["memoria"] = perClient;
    }
}

} // namespace

BENCHMARK(listRequests)->Arg(1)->Arg(8)->Arg(100)->Arg(1000)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(unknownRequests)->Arg(1)->Arg(8)->Arg(100)->Arg(1000)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(idleClientMemory)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    // This process holds a descriptor per client too.
    rlimit own{};
    ::getrlimit(RLIMIT_NOFILE, &own);
    own.rlim_cur = own.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &own);

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    auto& all = figures();
    for (const char* name : {"ctl.list", "desconocido"}) {
        const auto eight = all.find(std::string(name) + "/8");
        const auto thousand = all.find(std::string(name) + "/1000");
        if (eight == all.end() || thousand == all.end()) continue;
        const double ratio = thousand->second / eight->second;
        std::printf("%s: 1.000 clientes / 8 clientes = %.0f / %.0f peticiones/s = %.2f (meta ≥ 0,80): %s\n", name,
            thousand->second, eight->second, ratio, ratio >= 0.8 ? "cumple" : "NO cumple");
    }
    if (const auto memory = all.find("memoria"); memory != all.end()) {
        std::printf("memoria por cliente inactivo: %.1f KiB (meta < 64 KiB): %s\n", memory->second,
            memory->second < 64 ? "cumple" : "NO cumple");
    }
    return 0;
}
