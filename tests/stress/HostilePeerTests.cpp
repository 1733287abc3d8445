// A hostile peer against the real agent: random and malformed frames, wrong method names and wrong parameter
// types at every method the agent registers, from a control tool's connection and from its service. The agent
// answers every request with a result or a JSON-RPC error, every frame it cannot read with a parse error, ends
// only the connection of a frame above the maximum, never dies, and its service keeps running.
//
// The run is seeded: MIRVALO_STRESS_SEED repeats one; the seed of every run is printed.

#include "tests/stress/AgentMethods.h"
#include "tests/stress/StressSupport.h"

#include <atomic>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "MirvaloProtocol/JSONRPC.h"

using namespace mirvalo;
using namespace mirvalo::stress;
using namespace std::chrono_literals;
using testsupport::eventually;

namespace {

// Random JSON, params and frames, drawn from one seeded generator.
class Hostility {
public:
    explicit Hostility(std::uint64_t seed) : random_(seed) {}

    std::size_t below(std::size_t bound) { return std::uniform_int_distribution<std::size_t>(0, bound - 1)(random_); }
    bool oneIn(std::size_t n) { return below(n) == 0; }

    JSONValue anyValue(int depth = 0)
    {
        static const double numbers[] = {0, -1, 3, 1.5, -0.0, 1e300, -1e300, 9007199254740993.0, 4294967296, 50};
        static const char* texts[] = {"", "net.example.svc", "platform", "nadie", "mirvaloctl-x", "1.1.0", "ñ€😀",
            "\x01\x7f", "ctl.stop", "true"};
        switch (below(depth > 3 ? 4 : 6)) {
        case 0: return JSONValue(nullptr);
        case 1: return JSONValue(oneIn(2));
        case 2: return JSONValue(numbers[below(std::size(numbers))]);
        case 3: return oneIn(20) ? JSONValue(std::string(10000, 'a')) : JSONValue(texts[below(std::size(texts))]);
        case 4: {
            JSONValue::Array items;
            for (std::size_t n = below(4); n > 0; --n) items.push_back(anyValue(depth + 1));
            return JSONValue(std::move(items));
        }
        default: return JSONValue(anyObject(depth + 1));
        }
    }

    JSONValue::Object anyObject(int depth = 0)
    {
        static const char* keys[] = {"id", "subject", "patch", "lines", "follow", "clientId", "protocolVersion",
            "capabilities", "sessionId", "values", "tool", "args", "token", "url", "limit", "name", "op", "revision",
            "keys", "signature", "inputSchema", "x"};
        JSONValue::Object members;
        for (std::size_t n = below(5); n > 0; --n) members[keys[below(std::size(keys))]] = anyValue(depth);
        return members;
    }

    // Params for `method`: of every shape, or only of a wrong type.
    std::optional<JSONValue> paramsFor(Params kind)
    {
        if (kind == Params::refusedOnly) {
            switch (below(3)) {
            case 0: return JSONValue(JSONValue::Array{anyValue(), anyValue()});
            case 1: return JSONValue(3);
            default: {
                // Every member of a wrong type: none a text.
                JSONValue::Object members = anyObject();
                members["id"] = oneIn(2) ? JSONValue(5) : JSONValue(JSONValue::Array{});
                for (auto& [key, value] : members)
                    if (value.stringValue() || value.objectValue() || value.isNull()) value = JSONValue(false);
                return JSONValue(std::move(members));
            }
            }
        }
        switch (below(10)) {
        case 0: return std::nullopt;
        case 1: return JSONValue(nullptr);
        case 2: return anyValue();
        default: return JSONValue(anyObject());
        }
    }

    // A method name near a real one, or far from all.
    std::string wrongMethod()
    {
        const std::string real(agentMethods[below(std::size(agentMethods))].name);
        switch (below(5)) {
        case 0: return real.substr(0, real.size() - 1);
        case 1: return real + " ";
        case 2: return "CTL.STATUS";
        case 3: return std::string(3000, 'm');
        default: return "";
        }
    }

    // A frame the bus must refuse or take for something other than a request.
    std::string oddFrame()
    {
        switch (below(14)) {
        case 0: { // random bytes
            std::string bytes(below(200), '\0');
            for (char& byte : bytes) byte = static_cast<char>(below(256));
            return bytes;
        }
        case 1: return R"({"jsonrpc":"2.0","id":7,"method":"ctl.status")"; // cut short
        case 2: return std::string(600, '[') + std::string(600, ']');    // nested too deep
        case 3: return "\xef\xbb\xbf" R"({"jsonrpc":"2.0","id":1,"method":"ctl.list"})"; // byte-order mark
        case 4: return R"({"jsonrpc":"2.0","id":1,"method":"ctl.\xff\xfe"})";            // invalid UTF-8
        case 5: return R"({"jsonrpc":"2.0","id":1e400,"method":"ctl.list"})";
        case 6: return "";
        case 7: return R"([{"jsonrpc":"2.0","id":1,"method":"ctl.list"}])"; // a batch
        case 8: return R"({"jsonrpc":"1.0","id":1,"method":"ctl.list"})";
        case 9: return R"({"jsonrpc":"2.0","id":{"a":1},"method":"ctl.list"})";
        case 10: return R"({"jsonrpc":"2.0","id":1.5,"method":"ctl.list"})";
        case 11: return R"({"jsonrpc":"2.0","method":5})";
        case 12: return R"({"jsonrpc":"2.0","id":"nadie-lo-pidio","result":{}})"; // an answer to nothing
        default: {
            JSONValue::Object message{{"jsonrpc", "2.0"}, {"method", JSONValue(wrongMethod())}};
            if (auto params = paramsFor(Params::any)) message["params"] = *params;
            return MirvaloJSON::encode(JSONValue(std::move(message))); // a notification
        }
        }
    }

private:
    std::mt19937_64 random_;
};

// What a connection expects back for the frames it sent, by the bus's own decoder: one answer per request id,
// one parse error per frame that does not decode, nothing for notifications and answers.
struct Expected {
    std::map<std::string, int> answers; // by the id's JSON text
    std::size_t parseErrors = 0;

    void sent(std::string_view frame)
    {
        try {
            const JSONRPCMessage message = JSONRPCMessage::decode(frame);
            if (message.kind() == JSONRPCMessage::Kind::request)
                ++answers[idText(std::get<JSONRPCMessage::Request>(message.value()).id)];
        } catch (const std::exception&) {
            ++parseErrors;
        }
    }

    static std::string idText(const JSONRPCID& id)
    {
        std::string text;
        id.encodeTo(text);
        return text;
    }
};

// What came back, read by a thread of its own while the frames go out.
class Collector {
public:
    explicit Collector(RawPeer& peer) : thread_([this, &peer] { collect(peer); }) {}
    ~Collector() { thread_.join(); }

    bool has(const Expected& expected) const
    {
        std::lock_guard lock(mutex_);
        return answers_ == expected.answers && parseErrors_ == expected.parseErrors;
    }

    std::string summary() const
    {
        std::lock_guard lock(mutex_);
        return std::to_string(answers_.size()) + " ids respondidos, " + std::to_string(parseErrors_)
            + " errores de análisis; ajeno: " + unexpected_;
    }

    // Whatever came back that is no answer, parse error or notification.
    std::string unexpected() const
    {
        std::lock_guard lock(mutex_);
        return unexpected_;
    }

    void stop() { stopping_ = true; }

private:
    void collect(RawPeer& peer)
    {
        while (!stopping_) {
            std::optional<std::string> frame = peer.readFrame(200ms);
            if (!frame) continue;
            std::lock_guard lock(mutex_);
            try {
                const JSONRPCMessage message = JSONRPCMessage::decode(*frame);
                if (message.kind() == JSONRPCMessage::Kind::response) {
                    ++answers_[Expected::idText(std::get<JSONRPCMessage::Response>(message.value()).id)];
                } else if (message.kind() == JSONRPCMessage::Kind::errorResponse) {
                    const auto& error = std::get<JSONRPCMessage::ErrorResponse>(message.value());
                    if (error.id) ++answers_[Expected::idText(*error.id)];
                    else if (error.error.code() == -32700) ++parseErrors_;
                    else unexpected_ += *frame + "\n";
                } else if (message.kind() == JSONRPCMessage::Kind::request) {
                    unexpected_ += *frame + "\n"; // the agent asks a control tool nothing
                }
                // Notifications (a followed log) are the agent's to send.
            } catch (const std::exception&) {
                unexpected_ += "indescifrable: " + frame->substr(0, 200) + "\n";
            }
        }
    }

    mutable std::mutex mutex_;
    std::map<std::string, int> answers_;
    std::size_t parseErrors_ = 0;
    std::string unexpected_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

std::uint64_t seedOfTheRun()
{
    const std::uint64_t seed = knob("MIRVALO_STRESS_SEED", std::random_device{}());
    std::printf("semilla: %llu (MIRVALO_STRESS_SEED la repite)\n", static_cast<unsigned long long>(seed));
    return seed;
}

} // namespace

TEST(HostilePeer, EveryFrameIsAnsweredAndTheAgentAndItsServiceRunOn)
{
    const std::size_t frames = knob("MIRVALO_STRESS_HOSTILE_FRAMES", 20000);
    const std::size_t serviceRequests = knob("MIRVALO_STRESS_HOSTILE_SERVICE_REQUESTS", 300);
    Hostility hostility(seedOfTheRun());

    // The service's part: its requests go out one after the other once its hello is accepted, and their answers
    // are kept in "answers.json". It may not give up its own identity with a new hello.
    JSONValue::Array requests;
    for (std::size_t n = 0; n < serviceRequests; ++n) {
        const AgentMethod& method = agentMethods[hostility.below(std::size(agentMethods))];
        const bool wrong = hostility.oneIn(8);
        JSONValue::Object item{{"method", JSONValue(wrong ? hostility.wrongMethod() : std::string(method.name))}};
        const Params kind = method.name == BusMethod::serviceHello ? Params::refusedOnly : method.params;
        if (auto params = hostility.paramsFor(kind)) item["params"] = *params;
        requests.push_back(JSONValue(std::move(item)));
    }
    AgentOnRoot agent(JSONValue::Object{{"requests", JSONValue(std::move(requests))}});
    const std::string servicePid = agent.serviceStarts().at(0);

    // The control tool's part, on a connection of its own, with a thread that reads whatever comes back.
    RawPeer peer(agent.socket());
    Expected expected;
    {
        Collector collector(peer);
        auto send = [&](const std::string& frame) {
            expected.sent(frame);
            ASSERT_TRUE(peer.sendFrame(frame)) << "el agente cerró la conexión";
        };
        // Before its hello, every request is refused.
        send(MirvaloJSON::encode(request(JSONValue("antes"), "ctl.status")));
        send(MirvaloJSON::encode(request(JSONValue(0), "service.hello", helloParams("mirvaloctl-hostil"))));
        ASSERT_TRUE(eventually([&] { return collector.has(expected); })) << collector.summary();
        for (std::size_t n = 1; n <= frames; ++n) {
            const AgentMethod& method = agentMethods[hostility.below(std::size(agentMethods))];
            switch (hostility.below(5)) {
            case 0: send(hostility.oddFrame()); break;
            case 1: send(MirvaloJSON::encode(request(JSONValue(static_cast<double>(n)), hostility.wrongMethod(),
                        hostility.paramsFor(Params::any))));
                break;
            default: send(MirvaloJSON::encode(request(JSONValue("r" + std::to_string(n)), std::string(method.name),
                         hostility.paramsFor(method.params))));
            }
        }
        EXPECT_TRUE(eventually([&] { return collector.has(expected); }, 120s))
            << "esperados " << expected.answers.size() << " ids y " << expected.parseErrors
            << " errores de análisis; llegaron " << collector.summary();
        EXPECT_EQ(collector.unexpected(), "");
        collector.stop();
    }

    // A frame above the maximum ends its connection, and only that one.
    {
        RawPeer oversized(agent.socket());
        ASSERT_TRUE(oversized.sendMessage(request(JSONValue(1), "service.hello", helloParams("mirvaloctl-enorme"))));
        ASSERT_TRUE(oversized.readFrame());
        ASSERT_TRUE(oversized.sendBytes(std::string("\x01\x00\x00\x01", 4)));
        EXPECT_TRUE(oversized.endedWithin(60s));
        // Half a frame, then gone.
        RawPeer gone(agent.socket());
        ASSERT_TRUE(gone.sendBytes(std::string("\x00\x00\x00\x40{\"jsonrpc\"", 15)));
    }

    // The service's requests were all answered, each with a result or an error.
    ASSERT_TRUE(eventually(
        [&] {
            const std::string answers = testsupport::readIfPresent(agent.serviceFolder() / "answers.json");
            try {
                const JSONValue parsed = MirvaloJSON::decode(answers);
                return parsed.arrayValue() && parsed.arrayValue()->size() == serviceRequests;
            } catch (const std::exception&) {
                return false;
            }
        },
        120s))
        << testsupport::readIfPresent(agent.serviceFolder() / "answers.json").substr(0, 2000);
    const JSONValue answers = MirvaloJSON::decode(testsupport::readIfPresent(agent.serviceFolder() / "answers.json"));
    for (const JSONValue& answer : *answers.arrayValue())
        EXPECT_TRUE((answer.find("result") != nullptr) != (answer.find("error") != nullptr))
            << MirvaloJSON::encode(answer);

    agent.expectServiceRunsAsStarted(servicePid);
    agent.stopAndCheck();
}
