// A thousand bus clients at once against the real agent: none is refused or stalls, the service keeps running,
// and once they have gone the agent holds no descriptor or thread more than before and its memory stays where
// the first round left it. The agent raises its own limit on open descriptors for them; its service keeps the
// limit the agent was started with.

#include "tests/stress/StressSupport.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "MirvaloBus/BusClient.h"
#include "MirvaloBus/FailureText.h"
#include "MirvaloRuntime/EventLoop.h"
#include "MirvaloRuntime/Task.h"

using namespace mirvalo;
using namespace mirvalo::stress;
using namespace std::chrono_literals;
using testsupport::eventually;

namespace {

using Clock = std::chrono::steady_clock;

// What the clients of one round saw.
struct RoundOutcome {
    std::size_t answered = 0;
    std::vector<std::string> failures; // one line per client that failed, the first of each kind kept
    Clock::duration slowest{};
};

class Round {
public:
    Round(EventLoop& loop, std::filesystem::path socket) : loop_(loop), socket_(std::move(socket)) {}

    // `clients` clients connect at once, say hello and make `requests` requests each, one after the other,
    // then leave.
    RoundOutcome run(std::size_t clients, std::size_t requests, const std::string& prefix)
    {
        auto outcome = std::make_shared<Shared>();
        loop_.runToCompletion(all(clients, requests, prefix, outcome));
        std::lock_guard lock(outcome->mutex);
        return outcome->result;
    }

private:
    struct Shared {
        std::mutex mutex;
        RoundOutcome result;
    };

    Awaitable<void> all(std::size_t clients, std::size_t requests, std::string prefix, std::shared_ptr<Shared> outcome)
    {
        std::vector<Task<void>> tasks;
        for (std::size_t i = 0; i < clients; ++i)
            tasks.push_back(spawn(loop_.executor(), one(prefix + std::to_string(i), requests, outcome)));
        for (auto& task : tasks) co_await task.wait();
    }

    Awaitable<void> one(std::string id, std::size_t requests, std::shared_ptr<Shared> outcome)
    {
        BusClient::Configuration configuration;
        configuration.socketPath = socket_.string();
        configuration.clientId = id;
        auto client = BusClient::make(std::move(configuration), BusClient::defaultLogger(), &loop_);
        std::optional<std::string> failure;
        std::size_t answered = 0;
        Clock::duration slowest{};
        try {
            co_await client->connect();
            for (std::size_t r = 0; r < requests; ++r) {
                const auto start = Clock::now();
                // The control tool's question and a configuration read: two components behind the bus.
                std::string method = r % 2 == 0 ? "ctl.status" : "config.get";
                std::optional<JSONValue> params;
                if (r % 2 == 1) params = JSONValue(JSONValue::Object{{"subject", JSONValue(std::string("platform"))}});
                co_await client->request(std::move(method), std::move(params), 120s);
                slowest = std::max(slowest, Clock::now() - start);
                ++answered;
            }
        } catch (...) {
            failure = id + ": " + failureText(std::current_exception());
        }
        co_await client->close();
        std::lock_guard lock(outcome->mutex);
        outcome->result.answered += answered;
        outcome->result.slowest = std::max(outcome->result.slowest, slowest);
        if (failure) outcome->result.failures.push_back(*failure);
    }

    EventLoop& loop_;
    std::filesystem::path socket_;
};

std::string firstFailures(const RoundOutcome& outcome)
{
    std::string text;
    for (std::size_t i = 0; i < std::min<std::size_t>(outcome.failures.size(), 5); ++i)
        text += outcome.failures[i] + "\n";
    return text;
}

// The clients of this process need a descriptor each too.
void raiseOwnLimit()
{
    rlimit own{};
    ::getrlimit(RLIMIT_NOFILE, &own);
    own.rlim_cur = own.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &own);
}

} // namespace

TEST(ManyClients, AThousandAtOnceAreServedAndLeaveNothingBehind)
{
    const std::size_t clients = knob("MIRVALO_STRESS_CLIENTS", 1000);
    const std::size_t requests = knob("MIRVALO_STRESS_REQUESTS", 10);
    const std::size_t rounds = std::max<std::size_t>(knob("MIRVALO_STRESS_ROUNDS", 2), 2);
    rlimit own{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
    // The agent and this process each hold a descriptor per client, and a few hundred of their own.
    if (own.rlim_max != RLIM_INFINITY && own.rlim_max < clients + 512)
        GTEST_SKIP() << "el límite duro de descriptores (" << own.rlim_max << ") no alcanza para " << clients
                     << " clientes";
    // Started as a login session would start it: a soft limit of 1,024 below a higher hard one.
    const rlim_t startSoft = std::min<rlim_t>(1024, own.rlim_max);
    // Under AddressSanitizer freed memory waits in a quarantine of 256 MiB before it is used again, and the
    // rounds would only fill it; a small one keeps the comparison of rounds about the agent's own memory.
    AgentOnRoot agent(JSONValue::Object{}, startSoft, {{"ASAN_OPTIONS", "quarantine_size_mb=4"}});
    raiseOwnLimit();
    const pid_t pid = agent.agent->pid();
    const std::vector<std::string> starts = agent.serviceStarts();
    ASSERT_EQ(starts.size(), 1u);

    // The agent raised its soft limit to the hard one; its service starts with the limits it would have had.
    EXPECT_EQ(openFilesLimit(pid), std::pair(limitText(own.rlim_max), limitText(own.rlim_max)));
    EXPECT_EQ(openFilesLimit(std::stoi(starts[0])), std::pair(limitText(startSoft), limitText(own.rlim_max)));

    EventLoop loop(2);
    Round round(loop, agent.socket());
    // A few clients first, so that whatever the agent starts once on first use is there before counting; their
    // connections are given a moment to close.
    const std::size_t idle = descriptorCount(pid);
    const RoundOutcome warmUp = round.run(8, 2, "mirvaloctl-calienta-");
    ASSERT_TRUE(warmUp.failures.empty()) << firstFailures(warmUp);
    (void)eventually([&] { return descriptorCount(pid) <= idle; }, 5s);
    const std::size_t descriptors = descriptorCount(pid);
    const std::size_t threads = threadCount(pid);

    std::vector<std::size_t> resident;
    for (std::size_t n = 0; n < rounds; ++n) {
        SCOPED_TRACE("ronda " + std::to_string(n + 1));
        const RoundOutcome outcome = round.run(clients, requests, "mirvaloctl-" + std::to_string(n) + "-");
        EXPECT_TRUE(outcome.failures.empty()) << outcome.failures.size() << " clientes fallaron:\n"
                                              << firstFailures(outcome);
        EXPECT_EQ(outcome.answered, clients * requests);
        // Every connection's descriptor is closed and every thread it needed is gone once the clients have left.
        EXPECT_TRUE(eventually([&] { return descriptorCount(pid) <= descriptors; }))
            << descriptorCount(pid) << " descriptores; antes " << descriptors;
        EXPECT_TRUE(eventually([&] { return threadCount(pid) <= threads; }))
            << threadCount(pid) << " hilos; antes " << threads;
        resident.push_back(residentKiB(pid));
        std::printf("ronda %zu: %zu clientes × %zu peticiones, la más lenta %.0f ms, memoria residente %zu KiB\n",
            n + 1, clients, requests, std::chrono::duration<double, std::milli>(outcome.slowest).count(),
            resident.back());
    }
    // An allocator keeps what was freed: the rounds after the first find it and take no more. A round may
    // still move some pages (the allocator's own bookkeeping and where its peak fell): 8 MiB and 4 KiB per
    // client, against the 30 KiB and more per client that a round would leave if its connections were kept.
    const std::size_t slackKiB = 8 * 1024 + 4 * clients;
    for (std::size_t n = 1; n < resident.size(); ++n)
        EXPECT_LE(resident[n], resident[0] + slackKiB) << "ronda " << n + 1 << " frente a la primera";

    agent.expectServiceRunsAsStarted(starts[0]);
    loop.stop();
    agent.stopAndCheck();
}
