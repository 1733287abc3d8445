// Three clients that misbehave beside well-behaved ones: one sends half a frame and stalls, one never reads its
// replies, one sends frames of the largest size in a loop. The others are served on, slowed within a bound, and
// the agent's memory does not follow what the one that never reads keeps asking.

#include "tests/stress/StressSupport.h"

#include <algorithm>
#include <atomic>
#include <thread>

using namespace mirvalo;
using namespace mirvalo::stress;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

// A well-behaved client: hello, then one small request after the other, each waited for.
class SteadyClient {
public:
    SteadyClient(const std::filesystem::path& socket, const std::string& id) : peer_(socket)
    {
        peer_.sendMessage(request(JSONValue(0), "service.hello", helloParams(id)));
        answered_ = peer_.readFrame().has_value();
    }

    // One request and its answer; the time it took, or nothing when no answer came.
    std::optional<Clock::duration> ask()
    {
        const auto start = Clock::now();
        const double id = static_cast<double>(++next_);
        if (!peer_.sendMessage(request(JSONValue(id), "config.get", JSONValue::Object{{"subject", "platform"}})))
            return std::nullopt;
        while (auto frame = peer_.readFrame(120s)) {
            const JSONValue answer = MirvaloJSON::decode(*frame);
            const JSONValue* answerId = answer.find("id");
            if (answerId && answerId->numberValue() == id) return Clock::now() - start;
        }
        return std::nullopt;
    }

    bool saidHello() const { return answered_; }

private:
    RawPeer peer_;
    int next_ = 0;
    bool answered_ = false;
};

struct Figures {
    std::size_t answered = 0;
    std::size_t unanswered = 0;
    Clock::duration slowest{};
    double seconds = 0;
};

// `clients` steady clients, each making `requests` requests, side by side.
Figures steadyLoad(const std::filesystem::path& socket, std::size_t clients, std::size_t requests)
{
    std::vector<std::unique_ptr<SteadyClient>> steady;
    for (std::size_t i = 0; i < clients; ++i)
        steady.push_back(std::make_unique<SteadyClient>(socket, "mirvaloctl-firme-" + std::to_string(i)));
    std::mutex mutex;
    Figures figures;
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (auto& client : steady) {
        threads.emplace_back([&, client = client.get()] {
            for (std::size_t r = 0; r < requests; ++r) {
                const auto took = client->ask();
                std::lock_guard lock(mutex);
                if (took) {
                    ++figures.answered;
                    figures.slowest = std::max(figures.slowest, *took);
                } else {
                    ++figures.unanswered;
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    figures.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return figures;
}

double milliseconds(Clock::duration duration)
{
    return std::chrono::duration<double, std::milli>(duration).count();
}

// A request of exactly `size` bytes: a status question padded with a string parameter.
std::string requestOfSize(std::size_t size, int id)
{
    const std::string head = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"ctl.status","params":{"p":")";
    const std::string tail = R"("}})";
    return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

} // namespace

TEST(MisbehavingClients, DoNotHoldUpTheOthersBeyondABound)
{
    const std::size_t clients = knob("MIRVALO_STRESS_STEADY_CLIENTS", 16);
    const std::size_t requests = knob("MIRVALO_STRESS_STEADY_REQUESTS", 300);
    // A small quarantine under AddressSanitizer: its default 256 MiB would fill with the freed large frames and
    // hide what the agent holds.
    AgentOnRoot agent(JSONValue::Object{}, std::nullopt, {{"ASAN_OPTIONS", "quarantine_size_mb=4"}});
    const pid_t pid = agent.agent->pid();
    const std::string servicePid = agent.serviceStarts().at(0);

    // Without the misbehaving clients first, as the measure of the bound.
    const Figures alone = steadyLoad(agent.socket(), clients, requests);
    ASSERT_EQ(alone.unanswered, 0u);
    const std::size_t residentBefore = residentKiB(pid);

    std::atomic<bool> done{false};
    // Half a frame: a header that announces 1,000 bytes, and 500 of them; then nothing.
    RawPeer stalled(agent.socket());
    ASSERT_TRUE(stalled.sendBytes(std::string("\x00\x00\x03\xe8", 4) + std::string(500, '{')));

    // Requests written as fast as the agent takes them, and not one answer read.
    RawPeer deaf(agent.socket());
    ASSERT_TRUE(deaf.sendMessage(request(JSONValue(0), "service.hello", helloParams("mirvaloctl-sordo"))));
    std::thread deafWriter([&] {
        for (int id = 1; !done; ++id) {
            if (!deaf.sendMessage(request(JSONValue(id), "ctl.status")) && !done) std::this_thread::sleep_for(10ms);
        }
    });

    // Frames of the largest size the bus takes, one after the other, each answered and read.
    RawPeer heavy(agent.socket());
    ASSERT_TRUE(heavy.sendMessage(request(JSONValue(0), "service.hello", helloParams("mirvaloctl-pesado"))));
    std::atomic<int> heavyAnswered{0};
    std::thread heavyWriter([&] {
        const std::string payload = requestOfSize(Framing::defaultMaxFrameLength, 1);
        while (!done) {
            if (!heavy.sendFrame(payload)) break;
            if (heavy.readFrame(120s)) ++heavyAnswered;
        }
    });
    // All three at work before the others start: the large frames are being answered.
    ASSERT_TRUE(testsupport::eventually([&] { return heavyAnswered > 0; }, 120s));

    const Figures beside = steadyLoad(agent.socket(), clients, requests);
    const std::size_t residentDuring = residentKiB(pid);
    done = true;
    ::shutdown(deaf.fd(), SHUT_RDWR);
    ::shutdown(heavy.fd(), SHUT_RDWR);
    deafWriter.join();
    heavyWriter.join();

    std::printf("solos: %.2f s, la más lenta %.0f ms; junto a los tres: %.2f s, la más lenta %.0f ms; "
                "el sordo escribió %zu KiB; %d frames de 16 MiB respondidos; memoria %zu → %zu KiB\n",
        alone.seconds, milliseconds(alone.slowest), beside.seconds, milliseconds(beside.slowest),
        deaf.sentBytes() / 1024, heavyAnswered.load(), residentBefore, residentDuring);

    // The bound: every request of the others is answered, none waits more than 5 s (a request behind a frame
    // of 16 MiB waits for its decoding, a few hundred ms under the sanitizers), and all of them together take at
    // most four times as long as without the three, plus 5 s.
    EXPECT_EQ(beside.unanswered, 0u);
    EXPECT_LT(beside.slowest, 5s);
    EXPECT_LT(beside.seconds, 4 * alone.seconds + 5);
    // The agent stops reading a client whose answers it cannot send: what that client wrote stays within the
    // socket buffers and a few MiB of queued answers. The agent's memory grows by the large frames it holds
    // (each read, decoded and answered: a few copies of 16 MiB), not by what the deaf client keeps asking.
    EXPECT_LT(deaf.sentBytes(), 32u * 1024 * 1024);
    EXPECT_LT(residentDuring, residentBefore + 160 * 1024);

    agent.expectServiceRunsAsStarted(servicePid);
    agent.stopAndCheck();
}
