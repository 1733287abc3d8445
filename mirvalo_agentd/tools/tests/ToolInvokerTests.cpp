// The broker's invoker on a real bus: platform tools run inside the agent as the caller "platform", every other tool is
// a "tool.call" request to its owner, connected as a bus client.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "MirvaloBus/BusClient.h"
#include "MirvaloBus/BusServer.h"
#include "MirvaloRuntime/OneShot.h"
#include "mirvalo_agentd/tools/ToolInvoker.h"
#include "mirvalo_agentd/tools/tests/BrokerFixture.h"

using namespace mirvalo;
using namespace mirvalo::testsupport;
using namespace std::chrono_literals;

namespace {

using Lines = std::vector<std::string>;

// The bus binds a hello as a service only when it asks for the capability "genuine".
Awaitable<BusServer::IdentityDecision> bindGenuine(const BusServer::CallerContext& caller)
{
    const bool genuine
        = std::find(caller.capabilities.begin(), caller.capabilities.end(), "genuine") != caller.capabilities.end();
    co_return BusServer::IdentityDecision::accept(genuine ? BusServer::Binding::service : BusServer::Binding::none);
}

// Tells what a platform handler was handed.
Awaitable<JSONValue> describeCaller(const BusServer::CallerContext& caller, std::optional<JSONValue> args)
{
    co_return JSONValue(JSONValue::Object{{"clientId", JSONValue(caller.clientId)},
        {"capabilities", JSONValue(static_cast<double>(caller.capabilities.size()))},
        {"sessionId", JSONValue(caller.sessionId.has_value())},
        {"credentials", JSONValue(caller.credentials.has_value())}, {"args", args ? *args : JSONValue("ausentes")}});
}

class ToolInvoking : public BrokerFixture {
protected:
    ToolInvoking()
    {
        BusServer::Configuration configuration;
        configuration.socketPath = folder.file("bus.sock");
        configuration.identityCheck = bindGenuine;
        bus = BusServer::make(std::move(configuration), BusServer::defaultLogger(), &loop);
        run(bus->start());
        ToolInvoker::PlatformHandlers handlers{{"who", describeCaller}};
        run(broker->setInvoker(ToolInvoker::make(bus, std::move(handlers))));
        run(broker->registerFromManifest(manifest("org.a", {descriptor("echo"), descriptor("fail")}, {})));
    }

    ~ToolInvoking() override
    {
        release.setValue();
        for (auto& client : clients) run(client->close());
        run(bus->stop());
    }

    // A client that answers "tool.call": "echo" with its label and the params it received, "fail" with its own error,
    // "silent" not until the test ends.
    std::shared_ptr<BusClient> connect(const std::string& id, const std::string& label, bool genuine)
    {
        BusClient::Configuration configuration;
        configuration.socketPath = folder.file("bus.sock");
        configuration.clientId = id;
        if (genuine) configuration.capabilities = {"genuine"};
        auto client = BusClient::make(std::move(configuration), BusClient::defaultLogger(), &loop);
        client->registerHandler("tool.call", [label, release = release](std::optional<JSONValue> params) {
            return answer(label, release, std::move(params));
        });
        run(client->connect());
        clients.push_back(client);
        return client;
    }

    static Awaitable<JSONValue> answer(std::string label, OneShot<> release, std::optional<JSONValue> params)
    {
        const std::string tool = *params->find("tool")->stringValue();
        if (tool == "fail") throw JSONRPCError(-32010, "no puedo", json(R"({"x": true})"));
        if (tool == "silent") co_await release.wait();
        co_return JSONValue(JSONValue::Object{{"label", JSONValue(label)}, {"params", *params}});
    }

    std::shared_ptr<BusServer> bus;
    std::vector<std::shared_ptr<BusClient>> clients;
    OneShot<> release;
};

TEST_F(ToolInvoking, TheOwnerReceivesToolCallWithArgsOnlyWhenGiven)
{
    connect("org.a", "servicio", true);
    const struct {
        std::optional<JSONValue> args;
        std::string params;
    } cases[] = {
        {std::nullopt, R"({"correlationId":"c0","tool":"echo"})"},
        {JSONValue(), R"({"args":null,"correlationId":"c1","tool":"echo"})"},
        {json(R"({"k": [1, "dos"]})"), R"({"args":{"k":[1,"dos"]},"correlationId":"c2","tool":"echo"})"},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const std::string id = "c" + std::to_string(i);
        const CallOutcome outcome = call("mirvaloctl-1", "local", "org.a/echo", cases[i].args, id);
        EXPECT_EQ(outcome.summary(), R"({"label":"servicio","params":)" + cases[i].params + "}");
        EXPECT_EQ(spans(id), Lines{"mirvaloctl-1 org.a/echo ok"});
    }

    // The owner's own error comes back unchanged, with a span and a row.
    const CallOutcome failed = call("org.a", "agent", "fail", std::nullopt, "f");
    ASSERT_TRUE(failed.error);
    EXPECT_EQ(*failed.error, JSONRPCError(-32010, "no puedo", json(R"({"x": true})")));
    EXPECT_EQ(spans("f"), Lines{"org.a org.a/fail error"});
    EXPECT_EQ(rows("f"), Lines{"org.a org.a/fail agent error"});
}

TEST_F(ToolInvoking, AServiceIsReachedOnlyOnTheConnectionBoundAsThatService)
{
    // The impostor says hello first, so an unbound lookup would find it.
    connect("org.a", "impostor", false);
    auto genuine = connect("org.a", "servicio", true);
    EXPECT_EQ(*call("cc", "cc", "org.a/echo").value->find("label"), JSONValue("servicio"));
    // Also for what the service announces at run time.
    run(broker->registerDynamic("org.a", descriptor("extra")));
    EXPECT_EQ(*call("cc", "cc", "org.a/extra").value->find("label"), JSONValue("servicio"));

    run(genuine->close());
    EXPECT_EQ(call("cc", "cc", "org.a/echo", std::nullopt, "gone").summary(), "-32002 cliente no conectado: org.a");
    EXPECT_EQ(spans("gone"), Lines{"cc org.a/echo error"});
    EXPECT_EQ(rows("gone"), Lines{"cc org.a/echo cc error"});

    // An owner that is no installed service is any connection with its id.
    connect("net.example.libre", "libre", false);
    run(broker->registerDynamic("net.example.libre", descriptor("echo")));
    EXPECT_EQ(*call("cc", "cc", "net.example.libre/echo").value->find("label"), JSONValue("libre"));
}

TEST_F(ToolInvoking, AnOwnerThatIsGoneOrSilentFailsTheCall)
{
    auto leaving = connect("net.example.breve", "breve", false);
    run(broker->registerDynamic("net.example.breve", descriptor("echo")));
    run(leaving->close());
    EXPECT_EQ(call("mirvaloctl-1", "local", "net.example.breve/echo", std::nullopt, "left").summary(),
        "-32002 cliente no conectado: net.example.breve");
    EXPECT_EQ(spans("left"), Lines{"mirvaloctl-1 net.example.breve/echo error"});
    EXPECT_EQ(rows("left"), Lines{"mirvaloctl-1 net.example.breve/echo local error"});

    // No answer within the invoker's time-out: the text names the method; a row, no span.
    connect("org.a", "servicio", true);
    run(broker->registerFromManifest(manifest("org.a", {descriptor("silent")}, {})));
    run(broker->setInvoker(ToolInvoker::make(bus, {}, 200ms)));
    EXPECT_EQ(call("mirvaloctl-1", "local", "org.a/silent", std::nullopt, "slow").summary(),
        R"(-32603 timeout(method: "tool.call"))");
    EXPECT_TRUE(spans("slow").empty());
    EXPECT_EQ(rows("slow"), Lines{"mirvaloctl-1 org.a/silent local error"});
}

TEST_F(ToolInvoking, PlatformToolsSeeThePlatformAsTheirCaller)
{
    run(broker->registerPlatformTool(descriptor("who")));
    run(broker->registerPlatformTool(descriptor("ghost")));
    // A real client calls; its identity never reaches the handler.
    connect("mirvaloctl-1", "control", false);
    EXPECT_EQ(call("mirvaloctl-1", "local", "platform/who", json(R"({"a": 1})")).summary(),
        R"({"args":{"a":1},"capabilities":0,"clientId":"platform","credentials":false,"sessionId":false})");
    EXPECT_EQ(call("cc", "cc", "who").summary(),
        R"({"args":"ausentes","capabilities":0,"clientId":"platform","credentials":false,"sessionId":false})");

    // A platform tool without a handler.
    EXPECT_EQ(call("cc", "cc", "ghost", std::nullopt, "g").summary(), "-32601 platform tool ghost");
    EXPECT_EQ(spans("g"), Lines{"cc platform/ghost error"});
    EXPECT_EQ(rows("g"), Lines{"cc platform/ghost cc error"});
}

} // namespace
