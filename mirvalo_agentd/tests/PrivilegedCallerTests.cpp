// "privileged.call" judges its caller by the supervisor's own record of the service's process, whatever the
// caller's hello earned: a supervisor with the test service as its one service, the stand-in daemon, and beside
// the supervisor's bus a second bus whose identity check lets every hello through as a service.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "MirvaloBus/BusClient.h"
#include "MirvaloProtocol/JSONRPC.h"
#include "MirvaloXPC/tests/daemon/StandInDaemon.h"
#include "mirvalo_agentd/Agent.h"
#include "mirvalo_agentd/supervision/tests/SupervisorTestSupport.h"

using namespace mirvalo;
using namespace mirvalo::testsupport;
using namespace std::chrono_literals;

TEST(PrivilegedCaller, AnImpostorWithTheServicesIdIsRefusedEvenWhenItsHelloPasses)
{
    SupervisorHarness harness;
    TemporaryFolder folder("mirvalo-priv", "/tmp");
    StandInDaemon daemon(folder / "daemon.sock");
    daemon.start();
    const auto link = DaemonLink::make(harness.loop().executor(), daemon.socket().string(), harness.logs().logger());
    const auto supervision = Agent::privilegedSupervision(harness.supervisorPointer());

    BusServer::Configuration configuration;
    configuration.socketPath = (folder / "stub.sock").string();
    configuration.identityCheck = [](const BusServer::CallerContext&) -> Awaitable<BusServer::IdentityDecision> {
        co_return BusServer::IdentityDecision::accept(BusServer::Binding::service);
    };
    const auto stub
        = BusServer::make(configuration, harness.logs().logger("net.kelvandor.mirvalo.bus"), &harness.loop());
    harness.run(stub->start());
    for (BusServer* bus : {harness.supervisor().bus().get(), stub.get()})
        PrivilegedAPI::registerMethod(*bus, supervision, link);

    // The service itself asks on the supervisor's bus, from the process the supervisor started.
    const RegisteredService service = harness.makeService("net.example.svc",
        object({{"requests", MirvaloJSON::decode(R"([{"method": "privileged.call", "params": {"op": "echo"}}])")}}),
        ServiceOptions().withPrivilegedOps({"echo"}));
    harness.bootstrap({service});
    const TestBundle bundle = harness.bundleOf("net.example.svc");
    ASSERT_TRUE(eventually([&] { return bundle.json("answers.json").has_value(); }));
    const JSONValue answers = *bundle.json("answers.json");
    ASSERT_TRUE(answers.arrayValue()->front().find("result")) << MirvaloJSON::encode(answers);

    // Another process says hello with the service's id where the identity check lets it through.
    BusClient::Configuration client;
    client.socketPath = (folder / "stub.sock").string();
    client.clientId = "net.example.svc";
    auto impostor = BusClient::make(client, BusClient::defaultLogger(), &harness.loop());
    harness.run(impostor->connect());
    try {
        harness.run(impostor->request("privileged.call", MirvaloJSON::decode(R"({"op": "echo"})"), 60s));
        ADD_FAILURE() << "the impostor's call was answered";
    } catch (const JSONRPCError& error) {
        EXPECT_EQ(error.code(), -32001);
        EXPECT_EQ(error.message(), "solo un servicio instalado puede invocar ops privilegiadas");
    }
    harness.run(impostor->close());
    harness.run(stub->stop());
    EXPECT_EQ(daemon.requestsFor("echo").size(), 1u);
    // The service's output readers hold the harness's log buffer until they see the end of its output: stopped
    // now, they are done long before the harness's loops go.
    harness.run(harness.supervisor().stopService("net.example.svc"));
}
