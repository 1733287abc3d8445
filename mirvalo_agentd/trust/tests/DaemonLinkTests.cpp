// The daemon link against the stand-in daemon in a process of its own: what a grant sync sends and when, what
// it logs, and how a time limit and overlapping operations are taken.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "MirvaloBus/tests/BusTestSupport.h"
#include "MirvaloProtocol/JSONRPC.h"
#include "MirvaloProtocol/MirvaloJSON.h"
#include "MirvaloXPC/DaemonXPCClient.h"
#include "MirvaloXPC/tests/daemon/StandInDaemon.h"
#include "mirvalo_agentd/trust/DaemonLink.h"

using namespace mirvalo;
using namespace std::chrono_literals;
using testsupport::eventually;

namespace {

ServiceManifest manifest(std::string id, std::vector<std::string> operations)
{
    ServiceManifest result;
    result.id = std::move(id);
    result.privileges.privilegedOps = std::move(operations);
    return result;
}

std::string text(const JSONValue& value)
{
    return MirvaloJSON::encode(value);
}

class DaemonLinkTest : public testsupport::LoopFixture {
protected:
    ~DaemonLinkTest() override { mirvalo::testing::settleAndStop(loop); }

    std::shared_ptr<DaemonLink> makeLink(DaemonLink::Limit limit = DaemonLink::defaultExchangeLimit)
    {
        return DaemonLink::make(loop.executor(), daemon.socket().string(), logs.logger("mirvalo_agentd"), limit);
    }

    // The call's result, or its error {"code", "message"}, as canonical JSON text.
    std::string call(const std::shared_ptr<DaemonLink>& link, const std::string& op)
    {
        return answerOf(spawn(makeStrand(loop.executor()), link->call(op, {}, "net.example.svc", "C-1")));
    }

    std::string answerOf(Task<JSONValue> task)
    {
        try {
            return text(run(task.wait()));
        } catch (const JSONRPCError& error) {
            return text(JSONValue::Object{{"code", error.code()}, {"message", error.message()}});
        }
    }

    static std::string unavailable(const std::string& failure)
    {
        return text(JSONValue::Object{{"code", -32002}, {"message", "daemon privilegiado no disponible: " + failure}});
    }

    void sync(const std::shared_ptr<DaemonLink>& link, std::vector<ServiceManifest> manifests = {})
    {
        run(link->syncGrants(std::move(manifests)));
    }

    // The link's lines that contain `part`.
    std::size_t logged(std::string_view part) const { return logs.matching({part}).size(); }

    // The grants of every sync the daemon received, with the connection it came on.
    std::vector<std::string> syncs() const
    {
        std::vector<std::string> found;
        for (const JSONValue& line : daemon.requestsFor("daemon.grants.sync"))
            found.push_back(text(*line.find("connection")) + " " + text(*line.find("request")->find("args")));
        return found;
    }

    testsupport::TemporaryFolder folder{"mirvalo-link", "/tmp"};
    testsupport::StandInDaemon daemon{folder / "daemon.sock"};
    mirvalo::testing::LogCapture logs;
};

} // namespace

TEST(DaemonLinkGrantTable, KeepsServicesWithOperationsSortedByByteValueAndTheLaterManifest)
{
    const DaemonLink::GrantTable table = DaemonLink::grantTable({
        manifest("net.a", {"z.op", "a.op", "a.op"}),
        manifest("net.b", {}),
        manifest("net.c", {"b", "é", "B", "a"}),
        manifest("net.d", {"x"}),
        manifest("net.d", {"y"}),
        manifest("net.e", {"x"}),
        manifest("net.e", {}),
    });
    const DaemonLink::GrantTable expected{
        {"net.a", {"a.op", "a.op", "z.op"}},
        {"net.c", {"B", "a", "b", "é"}},
        {"net.d", {"y"}},
    };
    EXPECT_EQ(table, expected);
}

TEST(DaemonLinkMachService, TheEnvironmentNamesTheDaemon)
{
    EXPECT_EQ(DaemonLink::machService({}), "net.kelvandor.mirvalo.daemon");
    EXPECT_EQ(DaemonLink::machService({{"MIRVALO_DAEMON_MACH_SERVICE", "/tmp/d.sock"}}), "/tmp/d.sock");
}

TEST_F(DaemonLinkTest, SendsTheWholeTableUntilOneIsAcceptedThenOnlyChanges)
{
    daemon.start();
    const auto link = makeLink();
    sync(link);
    sync(link);
    sync(link, {manifest("net.a", {"b.op", "a.op"})});
    sync(link, {manifest("net.a", {"a.op", "b.op"}), manifest("net.b", {})});
    sync(link, {});
    // The request itself: no correlation id, no service id.
    EXPECT_EQ(text(*daemon.requests().front().find("request")), R"({"args":{"grants":{}},"op":"daemon.grants.sync"})");
    EXPECT_EQ(syncs(), (std::vector<std::string>{R"(1 {"grants":{}})", R"(1 {"grants":{"net.a":["a.op","b.op"]}})",
                           R"(1 {"grants":{}})"}));
    EXPECT_EQ(logged("] concesiones sincronizadas al daemon (0 servicio(s))"), 2u);
    EXPECT_EQ(logged("] concesiones sincronizadas al daemon (1 servicio(s))"), 1u);
}

TEST_F(DaemonLinkTest, WarnsOncePerOutageAndAFailedCallNeitherLogsNorCounts)
{
    const auto link = makeLink();
    const std::string nobody
        = "daemon no disponible: conexión XPC inválida: nadie escucha en " + daemon.socket().string();

    // A call that fails first does not stand for the sync's outage.
    EXPECT_EQ(call(link, "echo"), unavailable(nobody));
    EXPECT_TRUE(logs.lines().empty());
    for (int i = 0; i < 3; ++i)
        sync(link);
    EXPECT_EQ(logged("] daemon no alcanzable para sincronizar concesiones: " + nobody), 1u);
    // Nor does one after it end the outage.
    EXPECT_EQ(call(link, "echo"), unavailable(nobody));
    sync(link);
    EXPECT_EQ(logs.lines().size(), 1u);

    daemon.start();
    sync(link);
    EXPECT_EQ(logged("] concesiones sincronizadas al daemon (0 servicio(s))"), 1u);
    // The client that the daemon's end broke fails once, and the next one finds nobody: one outage, one warning.
    daemon.kill();
    sync(link, {manifest("net.a", {"a.op"})});
    sync(link, {manifest("net.a", {"a.op"})});
    EXPECT_EQ(logged("] daemon no alcanzable para sincronizar concesiones: daemon no disponible: "
                     "conexión XPC interrumpida"),
        1u);
    EXPECT_EQ(logged("daemon no alcanzable"), 2u);
    EXPECT_EQ(logs.lines().size(), 3u);
}

TEST_F(DaemonLinkTest, ARefusedSyncKeepsItsClientAndWarnsEveryTime)
{
    daemon.start();
    const auto link = makeLink();
    daemon.answerSyncWith("refuse");
    sync(link);
    sync(link);
    daemon.answerSyncWith("refuseBare");
    sync(link);
    daemon.answerSyncWith("accept");
    sync(link);
    sync(link);
    EXPECT_EQ(logged("] daemon.grants.sync rechazado: daemon.grants.sync falló: daemon/grants.json no se pudo "
                     "guardar"),
        2u);
    EXPECT_EQ(logged("] daemon.grants.sync rechazado: ?"), 1u);
    EXPECT_EQ(logged("] concesiones sincronizadas al daemon (0 servicio(s))"), 1u);
    EXPECT_EQ(syncs(), std::vector<std::string>(4, R"(1 {"grants":{}})"));
}

TEST_F(DaemonLinkTest, ATimedOutExchangeDropsItsClientSoNoLateReplyAnswersALaterRequest)
{
    daemon.start();
    const auto link = makeLink(2s);
    const std::string timedOut = unavailable("daemon no disponible: tiempo de espera agotado");

    // A silent daemon holds the link no longer than the limit; the sync queued behind the call then goes out on a
    // new connection.
    Task<JSONValue> silent = spawn(makeStrand(loop.executor()), link->call("silent", {}, "net.example.svc", "C-1"));
    ASSERT_TRUE(eventually([&] { return !daemon.requestsFor("silent").empty(); }));
    Task<void> queued = spawn(makeStrand(loop.executor()), link->syncGrants(std::vector<ServiceManifest>{}));
    EXPECT_EQ(answerOf(silent), timedOut);
    run(queued.wait());
    EXPECT_EQ(syncs(), std::vector<std::string>{R"(2 {"grants":{}})"});

    // The held request (on the sync's connection) is answered once the next one comes, on the connection the
    // time-out dropped.
    EXPECT_EQ(call(link, "hold"), timedOut);
    EXPECT_EQ(call(link, "release"), R"("release")");
    const std::vector<JSONValue> lines = daemon.requests();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(text(*lines[2].find("connection")), "2");
    EXPECT_EQ(text(*lines[3].find("connection")), "3");
}

TEST_F(DaemonLinkTest, AQueuedSyncReadsTheManifestsOnlyOnceItsTurnHasCome)
{
    daemon.start();
    const auto link = makeLink();
    std::mutex mutex;
    std::vector<ServiceManifest> current{manifest("net.a", {"old.op"})};
    int reads = 0;
    DaemonLink::ManifestSource source = [&]() -> Awaitable<std::vector<ServiceManifest>> {
        std::lock_guard lock(mutex);
        ++reads;
        co_return current;
    };
    // Lets what was already posted to the link's strand run up to its next wait.
    auto settle = [&] {
        for (int i = 0; i < 3; ++i)
            run(runOn(link->strand(), []() -> Awaitable<void> { co_return; }()));
    };

    // The link is busy with a call the daemon holds; two syncs queue behind it, the manifests change between them.
    Task<JSONValue> held = spawn(link->strand(), link->call("hold", {}, "net.a", "C-1"));
    ASSERT_TRUE(eventually([&] { return !daemon.requestsFor("hold").empty(); }));
    Task<void> first = spawn(link->strand(), link->syncGrants(source));
    settle();
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(reads, 0);
        current = {manifest("net.a", {"new.op"})};
    }
    Task<void> second = spawn(link->strand(), link->syncGrants(source));
    settle();

    DaemonXPCClient other(daemon.socket().string(), 60s);
    EXPECT_TRUE(other.request(DaemonRequest("release", {})).ok);
    EXPECT_EQ(text(run(held.wait())), R"("hold")");
    run(first.wait());
    run(second.wait());
    EXPECT_EQ(reads, 2);
    EXPECT_EQ(syncs(), std::vector<std::string>{R"(1 {"grants":{"net.a":["new.op"]}})"});
}

TEST_F(DaemonLinkTest, ClosingLetsTheOperationUnderWayEndAndEndsTheOthersWithoutTheDaemon)
{
    daemon.start();
    const auto link = makeLink();
    Task<JSONValue> held = spawn(link->strand(), link->call("hold", {}, "net.a", "C-1"));
    ASSERT_TRUE(eventually([&] { return !daemon.requestsFor("hold").empty(); }));
    Task<void> queuedSync = spawn(link->strand(), link->syncGrants(std::vector<ServiceManifest>{}));
    Task<JSONValue> queuedCall = spawn(link->strand(), link->call("echo", {}, "net.a", "C-2"));
    Task<void> closed = spawn(link->strand(), link->close());

    DaemonXPCClient other(daemon.socket().string(), 60s);
    EXPECT_TRUE(other.request(DaemonRequest("release", {})).ok);
    EXPECT_EQ(text(run(held.wait())), R"("hold")");
    run(closed.wait());
    run(queuedSync.wait());
    EXPECT_EQ(answerOf(queuedCall), unavailable("el agente se detiene"));
    sync(link);
    EXPECT_EQ(call(link, "echo"), unavailable("el agente se detiene"));
    EXPECT_EQ(daemon.requests().size(), 2u);
    EXPECT_TRUE(logs.lines().empty());
}
