// The agent's link to the privileged daemon, seen from outside: a real agent in development mode on a temporary
// root, the stand-in daemon on a socket path named in MIRVALO_DAEMON_MACH_SERVICE, the test service as the one
// service and bus clients of the agent.

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "MirvaloBus/BusClient.h"
#include "MirvaloProtocol/JSONRPC.h"
#include "MirvaloProtocol/MirvaloJSON.h"
#include "MirvaloRuntime/EventLoop.h"
#include "MirvaloXPC/tests/daemon/StandInDaemon.h"
#include "tests/integration/RunningProgram.h"
#include "tests/support/TemporaryFolder.h"

using namespace mirvalo;
using namespace std::chrono_literals;
using testsupport::eventually;
using testsupport::occurrences;
using testsupport::readIfPresent;

namespace {

// Encodes a value so that tests can compare whole documents as strings. A string value keeps its
// JSON quotes, which is why a running state is compared with "running" in quotes and not with the
// bare word.
std::string text(const JSONValue& value)
{
    return MirvaloJSON::encode(value);
}

JSONValue json(const std::string& text)
{
    return MirvaloJSON::decode(text);
}

// 36 characters in the groups 8-4-4-4-12, the hexadecimal digits upper-case.
bool isUpperCaseUUID(const std::string& text)
{
    // The length comes first: with exactly 36 characters, the loop need only tell dash places from
    // digit places.
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The dash places follow from the group lengths: 8, then 8+1+4 = 13, 13+1+4 = 18 and
        // 18+1+4 = 23.
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        const char c = text[i];
        // A dash place takes nothing but '-', and a digit place takes 0-9 or A-F, so a UUID with a
        // lower-case 'a' is refused.
        if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
    }
    return true;
}

// One call of a bus client that connects for it and leaves: the result or the error, as canonical JSON text.
std::string callAs(EventLoop& loop, const std::filesystem::path& socket, const std::string& clientId,
    const std::string& method, std::optional<JSONValue> params = std::nullopt)
{
    BusClient::Configuration configuration;
    configuration.socketPath = socket.string();
    configuration.clientId = clientId;
    auto client = BusClient::make(std::move(configuration), BusClient::defaultLogger(), &loop);
    // Each step is driven to its end on the calling thread, so the client is connected before it
    // asks and closed before it is destroyed.
    loop.runToCompletion(client->connect());
    std::string answer;
    // An error answer becomes text with its code and message, so a test can compare a refusal the
    // same way as a result. Another kind of exception leaves callAs and fails the test.
    try {
        answer = text(loop.runToCompletion(client->request(method, std::move(params), 60s)));
    } catch (const JSONRPCError& error) {
        answer = text(JSONValue::Object{{"code", error.code()}, {"message", error.message()}});
    }
    loop.runToCompletion(client->close());
    return answer;
}

// Holds one temporary folder with the agent's root and the daemon's socket path. The daemon does
// not listen until a test calls start(), so a test chooses whether the agent meets an outage. The
// usual order is installService, startAgent, some bounces, and then a look at two records: the
// agent's log and the requests the daemon kept.
class AgentWithDaemon : public ::testing::Test {
protected:
    ~AgentWithDaemon() override
    {
        // stopAgent resets the pointer, so an agent the test has already stopped is not signalled
        // twice. One still running is stopped here, and its exit status is checked too.
        if (agent) stopAgent();
        loop.stop();
    }

    // The test service as the one service, declaring `operations`, making `requests` once its hello is accepted.
    void installService(const std::vector<std::string>& operations, const char* requests = "[]")
    {
        // The operations go into the manifest as given, in their order and with duplicates, so any
        // sorting seen at the daemon is the agent's work.
        JSONValue::Array declared(operations.begin(), operations.end());
        JSONValue::Object manifest{{"id", "net.example.svc"}, {"version", "1.0.0"}, {"displayName", "Servicio"},
            {"executables", json(R"({"linux-x86_64": "bin/service"})")},
            {"privileges", JSONValue(JSONValue::Object{{"privilegedOps", JSONValue(std::move(declared))}})}};
        testsupport::writeFile(bundle() / "manifest.json", text(JSONValue(std::move(manifest))));
        testsupport::writeFile(serviceFolder() / "behaviour.json", R"({"requests": )" + std::string(requests) + "}");
        // A second call in the same test rewrites the manifest but finds the program in place;
        // without skip_existing, copy_file would report an error. It also makes no parent folders,
        // so the write into the same folder comes first.
        std::filesystem::copy_file(
            MIRVALO_TEST_SERVICE, serviceFolder() / "service", std::filesystem::copy_options::skip_existing);
    }

    void startAgent()
    {
        // The daemon's socket path is handed over whether or not anything listens there, so a
        // daemon started later is reached without restarting the agent.
        agent = std::make_unique<testsupport::RunningProgram>(MIRVALO_AGENTD,
            std::vector<std::string>{"--dev", "--root", root.string()},
            Environment{{"HOME", home.path().string()}, {"PATH", "/usr/bin:/bin"},
                {"MIRVALO_DAEMON_MACH_SERVICE", daemon.socket().string()}},
            home.path());
        // A failed ASSERT_TRUE returns from this helper, which must therefore return void. The log
        // is printed with the failure.
        ASSERT_TRUE(agent->waitForError("[mirvalo_agentd] plataforma arriba")) << agent->errors();
        waitUntilRunning();
    }

    // Its standard error, the log, once it has stopped in order.
    std::string stopAgent()
    {
        agent->signal(SIGTERM);
        EXPECT_EQ(agent->waitForExit(), 0) << agent->errors();
        // The log is copied before the reset, because the RunningProgram that holds it is
        // destroyed there.
        const std::string log = agent->errors();
        agent.reset();
        return log;
    }

    // Asks ctl.list again and again, with a new bus client each time, until the first row says
    // "running". The fixture installs one service, so the first row is that service.
    void waitUntilRunning()
    {
        ASSERT_TRUE(eventually([&] {
            const JSONValue rows = json(callAs(loop, socket(), "mirvaloctl-t", "ctl.list"));
            return text(*rows.arrayValue()->front().find("state")) == R"("running")";
        })) << agent->errors();
    }

    // A stop and a start of the service, each a few state changes.
    void bounce()
    {
        // An accepted ctl.start is not taken as proof that the service runs: the listing is
        // awaited after both calls, so the next bounce begins from a running service.
        for (const char* method : {"ctl.stop", "ctl.start"}) {
            EXPECT_EQ(callAs(loop, socket(), "mirvaloctl-t", method, json(R"({"id": "net.example.svc"})")),
                R"({"ok":true})");
        }
        waitUntilRunning();
    }

    // Counts log lines that end in exactly this message. The prefix and the newline close it on
    // both sides, so "rechazado: ?" does not match a refusal with a longer text.
    std::size_t logged(const std::string& message) const
    {
        return occurrences(agent->errors(), "[mirvalo_agentd] " + message + "\n");
    }

    // The sync requests the daemon recorded, as text. The record belongs to the daemon and not to
    // an agent, so it runs on across agent restarts within a test.
    std::vector<std::string> syncedTables() const
    {
        std::vector<std::string> tables;
        for (const JSONValue& line : daemon.requestsFor("daemon.grants.sync"))
            tables.push_back(text(*line.find("request")));
        return tables;
    }

    std::filesystem::path bundle() const { return root / "services/net.example.svc.mirvaloservice"; }
    std::filesystem::path serviceFolder() const { return bundle() / "bin"; }
    std::filesystem::path socket() const { return root / "run/bus.sock"; }

    // Members are built in this order: root and daemon take their paths from home, so home must
    // stay first. It is also destroyed last, after what uses the folder.
    testsupport::TemporaryFolder home{"mirvalo-agent", "/tmp"};
    std::filesystem::path root = home / "root";
    testsupport::StandInDaemon daemon{home / "daemon.sock"};
    EventLoop loop{2};
    std::unique_ptr<testsupport::RunningProgram> agent;
};

} // namespace

TEST_F(AgentWithDaemon, TheFirstStateChangeSendsTheWholeTableOnceAndLaterOnesNothing)
{
    daemon.start();
    installService({});
    startAgent();
    // Two bounces make several state changes after the first sync; an agent that synced on each
    // change would leave more than one entry below.
    bounce();
    bounce();
    // The agent is stopped before counting, so no late sync can arrive after the check.
    const std::string first = stopAgent();
    // A service with no operations is left out of the table: the grants are {} and the log speaks
    // of 0 services.
    EXPECT_EQ(syncedTables(), std::vector<std::string>{R"({"args":{"grants":{}},"op":"daemon.grants.sync"})"});
    EXPECT_EQ(occurrences(first, "] concesiones sincronizadas al daemon (0 servicio(s))\n"), 1u) << first;

    // The next agent offers the table again, the operations in byte order, duplicates kept.
    installService({"z.op", "a.op", "a.op"});
    // A new process does not know what the earlier one sent, so it syncs once more. The daemon's
    // record then holds both tables.
    startAgent();
    bounce();
    const std::string second = stopAgent();
    EXPECT_EQ(syncedTables(),
        (std::vector<std::string>{R"({"args":{"grants":{}},"op":"daemon.grants.sync"})",
            R"({"args":{"grants":{"net.example.svc":["a.op","a.op","z.op"]}},"op":"daemon.grants.sync"})"}));
    EXPECT_EQ(occurrences(second, "] concesiones sincronizadas al daemon (1 servicio(s))\n"), 1u) << second;
}

TEST_F(AgentWithDaemon, AnOutageIsWarnedOnceARefusalEveryTime)
{
    installService({"fs.readProtectedPath"});
    const std::string unreachable = "daemon no alcanzable para sincronizar concesiones: daemon no disponible: "
                                    "conexión XPC inválida: nadie escucha en "
        + daemon.socket().string();

    // No daemon: many state changes, one warning.
    startAgent();
    // Nobody listens yet, so each of these state changes meets the same outage.
    bounce();
    bounce();
    // Up: the next change syncs.
    daemon.start();
    // The bounce supplies the state change on which the agent tries again.
    bounce();
    ASSERT_TRUE(eventually([&] { return logged("concesiones sincronizadas al daemon (1 servicio(s))") == 1; }))
        << agent->errors();
    // The first count checks the full text, the second its beginning alone, so a second warning
    // with another reason would also fail the test.
    EXPECT_EQ(logged(unreachable), 1u) << agent->errors();
    EXPECT_EQ(occurrences(agent->errors(), "daemon no alcanzable"), 1u);
    stopAgent();

    // A daemon that refuses: every change offers the table again, and every refusal is warned, on one connection.
    const std::size_t before = daemon.requests().size();
    // Set before the agent starts, so that its very first sync is refused.
    daemon.answerSyncWith("refuse");
    startAgent();
    bounce();
    daemon.answerSyncWith("refuseBare");
    bounce();
    daemon.answerSyncWith("accept");
    bounce();
    ASSERT_TRUE(eventually([&] { return logged("concesiones sincronizadas al daemon (1 servicio(s))") == 1; }))
        << agent->errors();
    std::size_t refused = 0;
    std::size_t bare = 0;
    std::set<std::string> connections;
    const std::vector<JSONValue> lines = daemon.requests();
    for (std::size_t i = before; i < lines.size(); ++i) {
        const std::string answer = text(*lines[i].find("answer"));
        // A comparison adds 0 or 1. The answer is encoded JSON, hence the quotes inside the raw
        // string.
        refused += answer == R"("refuse")";
        bare += answer == R"("refuseBare")";
        // A set keeps one entry per distinct connection, so a size of 1 shows that refusals did
        // not make the agent reconnect.
        connections.insert(text(*lines[i].find("connection")));
    }
    // Lower bounds, since the number of state changes in a bounce is not fixed. The exact check
    // follows: as many warnings as the daemon counted refusals.
    EXPECT_GE(refused, 2u);
    EXPECT_GE(bare, 1u);
    EXPECT_EQ(connections.size(), 1u);
    EXPECT_EQ(logged("daemon.grants.sync rechazado: daemon.grants.sync falló: daemon/grants.json no se pudo guardar"),
        refused);
    // A refusal that carries no error text is logged with "?" in its place.
    EXPECT_EQ(logged("daemon.grants.sync rechazado: ?"), bare);
    EXPECT_EQ(occurrences(agent->errors(), "daemon no alcanzable"), 0u);
}

TEST_F(AgentWithDaemon, PrivilegedCallsReachTheDaemonOnlyForTheServicesDeclaredOperations)
{
    daemon.start();
    // fs.readProtectedPath is left out on purpose: the last request asks for it and must be
    // stopped by the agent. zz.unknown is declared, so it passes the agent and is refused by the
    // daemon.
    installService({"echo", "notGranted", "unauthorizedClient", "invalidArgs", "opFailed", "zz.unknown",
                       "okWithoutResult", "failedWithoutError"},
        R"([{"waitFor": "go"},
            {"method": "privileged.call", "params": {"op": "echo", "args": [1, 2]}},
            {"method": "privileged.call", "params": {"op": "echo", "args": {"k": "v"}, "correlationId": "corr-1"}},
            {"method": "privileged.call", "params": {"op": "echo", "args": "x", "correlationId": 7}},
            {"method": "privileged.call", "params": {"op": "notGranted"}},
            {"method": "privileged.call", "params": {"op": "unauthorizedClient"}},
            {"method": "privileged.call", "params": {"op": "invalidArgs"}},
            {"method": "privileged.call", "params": {"op": "opFailed"}},
            {"method": "privileged.call", "params": {"op": "zz.unknown"}},
            {"method": "privileged.call", "params": {"op": "okWithoutResult"}},
            {"method": "privileged.call", "params": {"op": "failedWithoutError"}},
            {"method": "privileged.call", "params": {"op": 5}},
            {"method": "privileged.call", "params": ["echo"]},
            {"method": "privileged.call"},
            {"method": "privileged.call", "params": {"op": "fs.readProtectedPath"}}])");
    startAgent();

    // Callers that are no installed service are refused before anything else is looked at.
    const char* notAService
        = R"({"code":-32001,"message":"solo un servicio instalado puede invocar ops privilegiadas"})";
    // The operation is one the installed service declares, so the refusal can come from nothing
    // but the caller's id.
    for (const char* id : {"mirvaloctl-t", "mirvalo-app-1", "net.example.otro"}) {
        EXPECT_EQ(callAs(loop, socket(), id, "privileged.call", json(R"({"op": "echo"})")), notAService) << id;
    }

    // The service holds its requests until this file appears, so the refusals above were answered
    // before it asked for anything.
    testsupport::writeFile(serviceFolder() / "go", "");
    JSONValue answers;
    ASSERT_TRUE(eventually([&] {
        const std::string all = readIfPresent(serviceFolder() / "answers.json");
        // No file yet, or an empty one, means another try; there is no JSON to decode.
        if (all.empty()) return false;
        answers = json(all);
        // Fourteen calls give fourteen answers; the "waitFor" entry gives none.
        return answers.arrayValue()->size() == 14;
    })) << readIfPresent(serviceFolder() / "answers.json")
        << agent->errors();
    const JSONValue::Array& a = *answers.arrayValue();
    // Expected answers by request index. The first three stay empty to keep the numbering, because
    // the echo calls are checked by their arguments further down.
    const std::vector<std::string> expected{
        "",
        "",
        "",
        R"j({"error":{"code":-32001,"message":"sin concesión para fs.readProtectedPath (servicio: ninguno)"}})j",
        R"({"error":{"code":-32001,"message":"cliente XPC rechazado: firma de código rechazada"}})",
        R"({"error":{"code":-32602,"message":"args fuera del schema: $.path: requerido; $.extra: no permitido"}})",
        R"({"error":{"code":-32603,"message":"opFailed falló: disco lleno"}})",
        R"({"error":{"code":-32603,"message":"op fuera del catálogo: zz.unknown"}})",
        R"({"result":null})",
        R"({"error":{"code":-32603,"message":"failedWithoutError falló: sin detalle"}})",
        R"({"error":{"code":-32602,"message":"privileged.call exige {op, args?}"}})",
        R"({"error":{"code":-32602,"message":"privileged.call exige {op, args?}"}})",
        R"({"error":{"code":-32602,"message":"privileged.call exige {op, args?}"}})",
        R"({"error":{"code":-32001,"message":"net.example.svc no declara fs.readProtectedPath en )"
        R"(privileges.privilegedOps"}})",
    };
    for (std::size_t i = 3; i < expected.size(); ++i)
        EXPECT_EQ(text(a[i]), expected[i]) << i;
    // The echo shows the arguments the daemon received: an object, else {}.
    for (const auto& [index, args] : {std::pair{0, "{}"}, std::pair{1, R"({"k":"v"})"}, std::pair{2, "{}"}}) {
        // The three echo calls sent [1, 2], {"k": "v"} and "x"; only the middle one is an object
        // and arrives unchanged.
        const JSONValue* result = a[index].find("result");
        ASSERT_TRUE(result) << text(a[index]);
        EXPECT_EQ(text(*result->find("args")), args) << index;
    }

    // The daemon saw the service's own id on every call, and only the declared operations; a correlation id
    // that is no string became an upper-case UUID.
    std::vector<std::string> ops;
    std::vector<std::string> correlations;
    for (const JSONValue& line : daemon.requests()) {
        const JSONValue& request = *line.find("request");
        const std::string op = *request.find("op")->stringValue();
        // A sync request carries just args and op, so it must be skipped before serviceId and
        // correlationId are read.
        if (op == "daemon.grants.sync") continue;
        ops.push_back(op);
        EXPECT_EQ(text(*request.find("serviceId")), R"("net.example.svc")") << op;
        correlations.push_back(*request.find("correlationId")->stringValue());
    }
    // Ten of the fourteen calls arrive, in the order sent. The three with malformed parameters and
    // the undeclared operation end in the agent.
    EXPECT_EQ(ops, (std::vector<std::string>{"echo", "echo", "echo", "notGranted", "unauthorizedClient", "invalidArgs",
                       "opFailed", "zz.unknown", "okWithoutResult", "failedWithoutError"}));
    ASSERT_EQ(correlations.size(), 10u);
    // The first call gave no correlation id and the third gave the number 7; both got a generated
    // one, and the two differ.
    EXPECT_TRUE(isUpperCaseUUID(correlations[0])) << correlations[0];
    EXPECT_EQ(correlations[1], "corr-1");
    EXPECT_TRUE(isUpperCaseUUID(correlations[2])) << correlations[2];
    EXPECT_NE(correlations[0], correlations[2]);
}
