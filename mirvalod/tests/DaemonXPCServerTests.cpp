// The daemon's door end to end: the server, the real core and the real gate on a temporary
// socket in this process, called by the client program (mirvalo-daemon-test-client), plain or
// in signed copies. The cases that need root (a trust file that belongs to root, another uid,
// forged credentials) are skipped for any other user.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <atomic>
#include <chrono>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "MirvaloCodeSign/CodeSignVerifier.h"
#include "MirvaloCodeSign/tests/SignedPrograms.h"
#include "MirvaloPlatform/XPCMessage.h"
#include "MirvaloProtocol/MirvaloJSON.h"
#include "MirvaloRuntime/Sleep.h"
#include "mirvalod/DaemonXPCServer.h"
#include "mirvalod/tests/DaemonCoreFixture.h"
#include "tests/integration/RunningProgram.h"
#include "tests/support/Eventually.h"
#include "tests/support/ProcessTestSupport.h"
#include "tests/support/RunProgram.h"

using namespace mirvalo;
using namespace mirvalo::testsupport;
namespace fs = std::filesystem;

namespace {

const std::string infoRequest = R"({"op":"daemon.info","args":{}})";
const std::string slowRequest = R"({"op":"test.slow","args":{}})";
const std::string unprovisioned = DaemonPeerGate::unprovisionedReason;
const std::string notFromOpener = "el mensaje xpc no viene del proceso que abrió la conexión";

// How many runs of the slow operation overlap, at most.
struct Overlap {
    std::atomic<int> running{0};
    std::atomic<int> most{0};
};

std::shared_ptr<const DaemonOp> slowOp(std::shared_ptr<Overlap> overlap, std::chrono::milliseconds pause)
{
    return std::make_shared<TestOp>("test.slow", SchemaNode{}, false,
        [overlap, pause](JSONValue::Object, DaemonOpContext) -> Awaitable<JSONValue> {
            const int now = ++overlap->running;
            int most = overlap->most.load();
            while (most < now && !overlap->most.compare_exchange_weak(most, now)) {
            }
            co_await sleepFor(pause);
            --overlap->running;
            co_return JSONValue("lento");
        });
}

// A gate that counts the messages it judges.
class CountingGate final : public DaemonPeerGate {
public:
    using DaemonPeerGate::DaemonPeerGate;
    using DaemonPeerGate::verdict;

    DaemonPeerVerdict verdict(const XPCMessage& message) const override
    {
        ++calls;
        return DaemonPeerGate::verdict(message);
    }

    mutable std::atomic<int> calls{0};
};

std::vector<std::string> linesOf(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    return lines;
}

// The answer, as JSON text, to a caller that the gate rejected.
std::string refusedBecause(const std::string& reason)
{
    return MirvaloJSON::encode(failure("unauthorizedClient", "cliente XPC rechazado: " + reason));
}

std::string invalidSignature(CodeSignStatus status)
{
    return "gate SO: firma inválida o no anclada a la raíz de confianza en cliente xpc (" +
           std::to_string(static_cast<std::int32_t>(status)) + ")";
}

class DaemonXPCServerTest : public DaemonCoreFixture {
protected:
    static std::shared_ptr<const DaemonPeerGate> unprovisionedGate()
    {
        return std::make_shared<DaemonPeerGate>(std::nullopt, CodeSignVerifier::systemCodeSigning());
    }

    void serve(std::shared_ptr<const DaemonPeerGate> gate,
               std::chrono::milliseconds slowPause = std::chrono::milliseconds(500))
    {
        server.reset();
        DaemonCore::Ops ops = daemonOps();
        ops.push_back(slowOp(overlap, slowPause));
        // A result JSON cannot carry: the core's answer is empty bytes.
        ops.push_back(std::make_shared<TestOp>("test.nan", SchemaNode{}, false,
            [](JSONValue::Object, DaemonOpContext) -> Awaitable<JSONValue> {
                co_return JSONValue(std::numeric_limits<double>::quiet_NaN());
            }));
        auto core = std::make_shared<const DaemonCore>(std::move(ops), audit, grants);
        server = std::make_unique<DaemonXPCServer>(socket, std::move(core), std::move(gate));
        server->start();
    }

    // The client program (or a copy of it) run against the server.
    ProgramResult client(std::vector<std::string> arguments, const fs::path& program = MIRVALO_DAEMON_TEST_CLIENT)
    {
        arguments.insert(arguments.begin(), socket);
        return runProgram(program, arguments, {});
    }

    // The one reply of a client that must succeed, as JSON text in the system's own form.
    std::string reply(std::vector<std::string> arguments, const fs::path& program = MIRVALO_DAEMON_TEST_CLIENT)
    {
        const ProgramResult result = client(std::move(arguments), program);
        EXPECT_EQ(result.status, 0) << result.errors;
        try {
            return MirvaloJSON::encode(MirvaloJSON::decode(result.output));
        } catch (const Error& error) {
            return error.description() + ": " + result.output;
        }
    }

    std::string lastCaller()
    {
        const auto written = rows();
        return written.empty() ? std::string("(sin filas)") : written.back().caller;
    }

    std::string socket = folder / "daemon.sock";
    std::shared_ptr<Overlap> overlap = std::make_shared<Overlap>();
    std::unique_ptr<DaemonXPCServer> server;
};

// True for a successful answer of "daemon.info".
bool isInfo(const std::string& text)
{
    JSONValue answer;
    try {
        answer = MirvaloJSON::decode(text);
    } catch (const Error&) {
        return false;
    }
    const JSONValue::Object* object = answer.objectValue();
    if (!object || !object->count("result")) return false;
    const JSONValue::Object* result = object->at("result").objectValue();
    return result && result->count("daemonVersion") == 1;
}

TEST_F(DaemonXPCServerTest, ASlowRequestHoldsUpNeitherTheNextOneOnItsConnectionNorItsMatch)
{
    serve(unprovisionedGate());
    const ProgramResult result = client({"pipeline", "1", slowRequest, infoRequest});
    ASSERT_EQ(result.status, 0) << result.errors;
    const std::vector<std::string> lines = linesOf(result.output);
    ASSERT_EQ(lines.size(), 2u) << result.output;
    ASSERT_EQ(lines[0].substr(0, 2), "2 ") << result.output;
    EXPECT_TRUE(isInfo(lines[0].substr(2))) << lines[0];
    EXPECT_EQ(lines[1], R"(1 {"ok":true,"result":"lento"})");
}

TEST_F(DaemonXPCServerTest, AMessageWantingNoReplyIsDroppedBeforeTheGateAndOneWithoutRequestIsMalformed)
{
    const auto gate = std::make_shared<CountingGate>(std::nullopt, CodeSignVerifier::systemCodeSigning());
    serve(gate);

    // The message that wants no reply is sent first; only the second is judged, run and audited.
    EXPECT_PRED1(isInfo, reply({"no-reply", infoRequest}));
    EXPECT_EQ(rows().size(), 1u);
    EXPECT_EQ(gate->calls.load(), 1);

    const std::string answer = reply({"no-request"});
    EXPECT_NE(answer.find(R"("code":"malformedRequest")"), std::string::npos) << answer;
    EXPECT_EQ(rows().size(), 1u);
    EXPECT_EQ(gate->calls.load(), 2);
}

TEST_F(DaemonXPCServerTest, AnAnswerThatCannotBeEncodedStillTravelsAsAnEmptyResponse)
{
    serve(unprovisionedGate());
    const ProgramResult result = client({"pipeline", "1", R"({"op":"test.nan","args":{}})"});
    ASSERT_EQ(result.status, 0) << result.errors;
    EXPECT_EQ(result.output, "1 \n"); // "sin response" when the reply has no "response" at all
}

TEST_F(DaemonXPCServerTest, UnprovisionedOnlyTheDaemonsOwnUidIsServed)
{
    serve(unprovisionedGate());
    EXPECT_PRED1(isInfo, reply({"request", "daemon.info", "{}", "web"}));
    EXPECT_EQ(lastCaller(), "unverified:" + unprovisioned + " svc:web");

    if (::geteuid() != 0) GTEST_SKIP() << "another uid needs root";
    // The other user must reach the socket.
    ::chmod(folder.path().c_str(), 0711);
    const std::string reason = unprovisioned + ": uid 65534 no autorizado";
    EXPECT_EQ(reply({"--as-uid", "65534", "request", "daemon.info", "{}", "web"}), refusedBecause(reason));
    EXPECT_EQ(lastCaller(), "rejected:" + reason + " svc:web");
}

class SignedDaemonClientTest : public DaemonXPCServerTest {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0) GTEST_SKIP() << "the trust file of the anchors must belong to root";
        programs = std::make_unique<SignedPrograms>();
        SignedPrograms::tool({"issue", "--anchor-key", programs->key("anchor"), "--key", programs->key("team"),
                              "--team-id", "TEAMB", "--out", programs->certificate("teamb")});
        teamA = programs->signedCopy(MIRVALO_DAEMON_TEST_CLIENT, "teama");
    }

    std::shared_ptr<const DaemonPeerGate> gateFor(std::vector<std::string> teamIds) const
    {
        return std::make_shared<DaemonPeerGate>(std::move(teamIds), programs->signing);
    }

    std::unique_ptr<SignedPrograms> programs;
    fs::path teamA;
};

TEST_F(SignedDaemonClientTest, ProvisionedOnlyAnAllowedTeamIsTrustedWhateverTheUid)
{
    serve(gateFor({"TEAMA"}));
    EXPECT_PRED1(isInfo, reply({"request", "daemon.info", "{}", "web"}, teamA));
    EXPECT_EQ(lastCaller(), "team:TEAMA svc:web");

    const struct {
        fs::path program;
        std::string reason;
    } refused[] = {
        {programs->copyOf(MIRVALO_DAEMON_TEST_CLIENT, "unsigned"), invalidSignature(CodeSignStatus::noSignature)},
        {programs->signedCopy(MIRVALO_DAEMON_TEST_CLIENT, "ad-hoc", "team", ""),
         invalidSignature(CodeSignStatus::notAnchored)},
        {programs->signedCopy(MIRVALO_DAEMON_TEST_CLIENT, "no-team", "team", "no-team"),
         "gate SO: sin Team ID (¿ad-hoc?) en cliente xpc"},
        {programs->signedCopy(MIRVALO_DAEMON_TEST_CLIENT, "teamb", "team", "teamb"),
         "gate SO: Team ID 'TEAMB' fuera de la allowlist en cliente xpc"},
    };
    for (const auto& [program, reason] : refused) {
        // Root is refused like anyone else: the gate looks at signatures only.
        EXPECT_EQ(reply({"request", "daemon.info", "{}", "web"}, program), refusedBecause(reason)) << program;
        EXPECT_EQ(lastCaller(), "rejected:" + reason + " svc:web");
    }

    serve(gateFor({}));
    EXPECT_EQ(reply({"request", "daemon.info"}, teamA),
              refusedBecause("gate SO: Team ID 'TEAMA' fuera de la allowlist en cliente xpc"));
}

TEST_F(SignedDaemonClientTest, AMessageMustComeFromTheProcessThatOpenedItsConnection)
{
    ChildProcess trusted(programs->signedCopy(sleepProgram, "sleep"), {"sleep", "600"});
    for (const bool provisioned : {false, true}) {
        SCOPED_TRACE(provisioned ? "provisioned" : "unprovisioned");
        serve(provisioned ? gateFor({"TEAMA"}) : unprovisionedGate());
        // Credentials forged by a privileged sender to name a live TEAMA process.
        EXPECT_EQ(reply({"forge", std::to_string(trusted.pid()), infoRequest}), refusedBecause(notFromOpener));
        // A forked child of a TEAMA client, writing on its parent's connection.
        EXPECT_EQ(reply({"fork", infoRequest}, teamA), refusedBecause(notFromOpener));
        // The parent itself is served.
        EXPECT_PRED1(isInfo, reply({"request", "daemon.info"}, teamA));
    }
}

TEST_F(DaemonXPCServerTest, APeerLeavingMidRequestDisturbsNoOther)
{
    serve(unprovisionedGate(), std::chrono::seconds(2));
    // The peer stays until its request runs, so the daemon knew it when it came, then goes without its reply.
    RunningProgram leaving(MIRVALO_DAEMON_TEST_CLIENT, {socket, "request", "test.slow"}, {}, folder.path());
    ASSERT_TRUE(eventually([&] { return overlap->running.load() == 1; })) << leaving.output() << leaving.errors();
    leaving.signal(SIGKILL);
    ASSERT_TRUE(leaving.waitForExit());
    EXPECT_PRED1(isInfo, reply({"request", "daemon.info"}));
    // The request of the peer that left still runs to its end and leaves its row.
    EXPECT_TRUE(eventually([&] { return rows().size() == 2; }));
    std::vector<std::string> tools;
    for (const AuditStore::Entry& row : rows()) tools.push_back(row.tool);
    std::sort(tools.begin(), tools.end());
    EXPECT_EQ(tools, (std::vector<std::string>{"daemon.info", "test.slow"}));
    EXPECT_PRED1(isInfo, reply({"request", "daemon.info"}));
}

TEST_F(DaemonXPCServerTest, OneConnectionRunsAtMostTheBoundOfRequestsAtOnce)
{
    serve(unprovisionedGate(), std::chrono::milliseconds(50));
    const ProgramResult result = client({"pipeline", "500", slowRequest});
    ASSERT_EQ(result.status, 0) << result.errors;
    const std::vector<std::string> lines = linesOf(result.output);
    ASSERT_EQ(lines.size(), 500u);
    for (const std::string& line : lines)
        ASSERT_NE(line.find(R"({"ok":true,"result":"lento"})"), std::string::npos) << line;
    EXPECT_LE(overlap->most.load(), static_cast<int>(XPCPeerConnection::maxRunningMessages));
    EXPECT_GE(overlap->most.load(), static_cast<int>(XPCPeerConnection::maxRunningMessages) / 2);
    EXPECT_EQ(rows().size(), 500u);
}

} // namespace
