// The agent's link to the control centre, seen from outside: the real agent on a temporary root with one test
// service, the test control centre over TLS with its gateway, "ctl.enroll" and "ctl.cc.status" from a local
// program on the bus, and short heartbeat and reconnect timings.

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>

#include "MirvaloProtocol/CCRecords.h"
#include "MirvaloProtocol/MirvaloJSON.h"
#include "MirvaloRuntime/EventLoop.h"
#include "MirvaloStore/CCLinkStore.h"
#include "MirvaloStore/SQLiteDatabase.h"
#include "mirvalo_agentd/tests/AgentBusClient.h"
#include "tests/integration/RunningProgram.h"
#include "tests/integration/TestControlCentre.h"
#include "tests/support/JSONText.h"
#include "tests/support/TemporaryFolder.h"

using namespace mirvalo;
using namespace std::chrono_literals;
using testsupport::eventually;
using testsupport::readIfPresent;
using testsupport::TemporaryFolder;
using testsupport::TestControlCentre;
using testsupport::text;
namespace fs = std::filesystem;

namespace {

// The bundle's folder and manifest repeat this id as literals; the constant serves the
// comparisons.
constexpr const char* serviceId = "net.example.svc";

// A missing member and one that is no string both give "". The reference otherwise points into
// "value", so a result taken from a temporary must be copied within the same expression, as
// state() and messageTypes() do.
const std::string& member(const JSONValue& value, const char* key)
{
    static const std::string none;
    const JSONValue* found = value.find(key);
    return found && found->stringValue() ? *found->stringValue() : none;
}

// -1 stands for a missing member or one that is no number. It equals none of the counts,
// connection ids and close codes the tests compare it with.
double number(const JSONValue& value, const char* key)
{
    const JSONValue* found = value.find(key);
    return found && found->numberValue() ? *found->numberValue() : -1;
}

// Unlike starting, enrolling is a step of its own here, so a test can watch the link before it, or
// set the gateway to refuse or to withhold acknowledgements first. The usual order is
// startAgent(), enrol() and a wait for "connected". After that the tests compare two views: the
// frames and connections the gateway recorded, and the agent's own status with its count of queued
// events.
class AgentControlCentre : public ::testing::Test {
protected:
    // The service offers no tools and no configuration. It serves only to run, to crash and to
    // appear in the heartbeats. A test that needs another behaviour overwrites the file before it
    // starts the agent.
    AgentControlCentre()
    {
        const fs::path bundle = root / "services/net.example.svc.mirvaloservice";
        testsupport::writeFile(bundle / "manifest.json",
            R"({"id": "net.example.svc", "version": "1.2.3", "displayName": "Servicio",
            "executables": {"linux-x86_64": "bin/service"}})");
        testsupport::writeFile(serviceFolder() / "behaviour.json", "{}");
        fs::copy_file(MIRVALO_TEST_SERVICE, serviceFolder() / "service");
    }

    // "agent" stays set after a stop, so the flag decides whether there is still a process to end.
    ~AgentControlCentre() override
    {
        if (agent && !stopped) stopAgent();
        loop.stop();
    }

    fs::path serviceFolder() const { return root / "services/net.example.svc.mirvaloservice/bin"; }

    // "extra" wins over the defaults: {"MIRVALO_CC_RECONNECT_MS", "1000"} replaces the 50 ms and
    // leaves the rest as it is.
    void startAgent(Environment extra = {})
    {
        Environment environment{{"HOME", home.path().string()}, {"PATH", "/usr/bin:/bin"},
            {"SSL_CERT_FILE", cc->caFile().string()}, {"MIRVALO_SESSION_ID", "sess-test"},
            {"MIRVALO_MACHINE_ENROLLMENT", (home / "machine.json").string()}, {"MIRVALO_HEARTBEAT_MS", "400"},
            {"MIRVALO_CC_RECONNECT_MS", "50"}};
        for (auto& [name, value] : extra)
            environment[name] = value;
        agent = std::make_unique<testsupport::RunningProgram>(MIRVALO_AGENTD,
            std::vector<std::string>{"--dev", "--root", root.string()}, environment, home.path());
        // Cleared before the first assertion, so the destructor also ends an agent that did not
        // come up properly.
        stopped = false;
        ASSERT_TRUE(agent->waitForError("[mirvalo_agentd] plataforma arriba")) << agent->errors();
        client = std::make_unique<testsupport::Client>(loop, root / "run/bus.sock", "mirvaloctl-cc-test");
    }

    // The program object is kept, because tests read its output after the exit.
    void stopAgent()
    {
        client.reset();
        agent->signal(SIGTERM);
        EXPECT_EQ(agent->waitForExit(), 0) << agent->errors();
        stopped = true;
    }

    // The address is a parameter so that a test can add a trailing "/". A second agent on the same
    // root needs no new call, as the enrolment is stored.
    void enrol(const std::string& url)
    {
        const testsupport::Answer answer = client->call("ctl.enroll",
            JSONValue(JSONValue::Object{{"token", JSONValue("tok-1")}, {"url", JSONValue(url)},
                {"ccPublicKey", JSONValue(cc->publicKey())}}));
        ASSERT_TRUE(answer.result) << answer.message;
    }

    JSONValue status() { return client->result("ctl.cc.status"); }
    std::string state() { return member(status(), "state"); }

    // The service's processes so far, oldest first.
    std::vector<pid_t> servicePids() const
    {
        // As numbers, because the tests send signals to them. A line without its newline is not
        // counted yet.
        std::vector<pid_t> pids;
        const std::string all = readIfPresent(serviceFolder() / "starts.log");
        for (std::size_t at = 0, end; (end = all.find('\n', at)) != std::string::npos; at = end + 1)
            pids.push_back(static_cast<pid_t>(std::stol(all.substr(at, end - at))));
        return pids;
    }

    // Kills the running service, which the supervisor reports as a crash, and waits for its restart.
    void crashService()
    {
        // The count is taken before the kill, so a quick restart cannot be missed. SIGKILL cannot
        // be caught, which makes the end a crash whatever the service's behaviour says.
        const std::size_t before = servicePids().size();
        ASSERT_GT(before, 0u);
        ASSERT_EQ(::kill(servicePids().back(), SIGKILL), 0);
        ASSERT_TRUE(eventually([&] { return servicePids().size() > before; })) << agent->errors();
    }

    // The received frames of connection `id`, or of every connection.
    std::vector<JSONValue> frames(int id = 0)
    {
        std::vector<JSONValue> out;
        for (const JSONValue& frame : cc->gatewayFrames()) {
            if (id == 0 || number(frame, "connection") == id) out.push_back(frame);
        }
        return out;
    }

    // The "type" of each text message of connection `id`, in order.
    std::vector<std::string> messageTypes(int id)
    {
        std::vector<std::string> types;
        for (const JSONValue& frame : frames(id)) {
            if (member(frame, "kind") != "text") continue;
            // The decoded message is a temporary; push_back copies the string before it goes.
            types.push_back(member(MirvaloJSON::decode(member(frame, "data")), "type"));
        }
        return types;
    }

    // An event sent several times appears several times, which is how the tests see that it was
    // sent again.
    std::vector<std::string> eventIds()
    {
        std::vector<std::string> ids;
        for (const JSONValue& event : cc->gatewayMessages("event"))
            ids.push_back(member(event, "eventId"));
        return ids;
    }

    std::size_t openConnections()
    {
        const JSONValue::Array connections = cc->gatewayConnections();
        // The gateway's list keeps closed connections too, so its size tells how many there were,
        // not how many are open.
        return static_cast<std::size_t>(std::count_if(connections.begin(), connections.end(),
            [](const JSONValue& connection) { return connection.find("open")->boolValue().value_or(false); }));
    }

    // Destroyed last, after the programs and the database that use files in it.
    TemporaryFolder home;
    fs::path root = home / "root";
    std::unique_ptr<TestControlCentre> cc =
        std::make_unique<TestControlCentre>(TestControlCentre::Transport::tls, std::vector<std::string>{"tok-1"});
    EventLoop loop{1};
    std::unique_ptr<testsupport::RunningProgram> agent;
    // True until an agent has been started, and again after it has ended.
    bool stopped = true;
    std::unique_ptr<testsupport::Client> client;
};

// A crash before the enrolment lets the test tell two things apart: the event about it is dropped,
// while the restart still counts in the first heartbeat.
TEST_F(AgentControlCentre, NotEnrolledTheLinkStaysIdleThenConnectsSoonAfterTheEnrolment)
{
    startAgent();
    crashService();
    // The crash is dropped: nothing is queued, and no upgrade reaches the gateway while the link polls.
    std::this_thread::sleep_for(1500ms);
    // The whole text is compared, so "lastHeartbeat" must be absent as well as the queue empty.
    EXPECT_EQ(text(status()), R"({"queuedEvents":0,"state":"idle"})");
    EXPECT_TRUE(cc->gatewayConnections().empty());

    // A trailing "/" stays in front of "gateway".
    enrol(cc->url() + "/");
    ASSERT_TRUE(eventually([&] { return state() == "connected"; }, 10s)) << agent->errors();
    const JSONValue::Array connections = cc->gatewayConnections();
    ASSERT_EQ(connections.size(), 1u);
    // The agent appends "/gateway" to the address as given, so "…/" becomes "…//gateway".
    EXPECT_EQ(member(connections[0], "target"), "//gateway");
    // The token handed out at the enrolment, not the "tok-1" used to enrol.
    EXPECT_EQ(member(connections[0], "authorization"), "Bearer device-token-1");
    EXPECT_TRUE(status().find("lastHeartbeat"));

    // The first frame is a heartbeat with the enrolment, the service with its restart and the epochs.
    ASSERT_TRUE(eventually([&] { return !frames(1).empty(); }));
    const JSONValue first = MirvaloJSON::decode(member(frames(1).front(), "data"));
    EXPECT_EQ(member(first, "type"), "heartbeat");
    // Decoding with the protocol's own record also checks the form of the message. The data goes
    // through text because the record reads Boost's JSON type.
    const Heartbeat heartbeat = Heartbeat::decode(boost::json::parse(text(*first.find("data"))));
    EXPECT_EQ(heartbeat.deviceId, "device-1");
    EXPECT_EQ(heartbeat.sessionId, "cc-session-1");
    EXPECT_TRUE(heartbeat.primary);
    EXPECT_EQ(heartbeat.platformVersion, "1.1.0");
    ASSERT_EQ(heartbeat.services.size(), 1u);
    EXPECT_EQ(heartbeat.services[0].id, serviceId);
    EXPECT_EQ(heartbeat.services[0].version, "1.2.3");
    // The one crash above.
    EXPECT_EQ(heartbeat.services[0].recentRestarts, 1);
    EXPECT_FALSE(heartbeat.services[0].cpuPercent);
    EXPECT_TRUE(heartbeat.configEpochs.contains("platform"));
    EXPECT_FALSE(first.find("data")->find("metrics"));
    // The log shows the address as enrolled, so the "/" is expected here too.
    EXPECT_TRUE(agent->waitForError("cc=" + cc->url() + "/ [mirvalo_agentd] CC link conectado")) << agent->errors();

    // Heartbeats go on over the same connection; the crash before the enrolment never comes.
    ASSERT_TRUE(eventually([&] { return cc->gatewayMessages("heartbeat").size() >= 3; }));
    EXPECT_TRUE(eventIds().empty());
    EXPECT_EQ(cc->gatewayConnections().size(), 1u);
}

// Acknowledgements are held back from the start, so the number of copies received shows when the
// agent sends its queue again.
TEST_F(AgentControlCentre, EventsStayQueuedUntilTheirAcknowledgementAndGoAgainAtEachFlush)
{
    startAgent();
    cc->acknowledgeEventsAtOnce(false);
    enrol(cc->url());
    ASSERT_TRUE(eventually([&] { return state() == "connected"; }, 10s)) << agent->errors();

    crashService();
    ASSERT_TRUE(eventually([&] { return eventIds().size() == 1; }));
    const JSONValue crashed = cc->gatewayMessages("event").front();
    EXPECT_EQ(member(crashed, "type"), "service.crashed");
    EXPECT_EQ(member(crashed, "deviceId"), "device-1");
    EXPECT_EQ(member(*crashed.find("payload"), "id"), serviceId);
    const std::string firstId = member(crashed, "eventId");
    // Sent but not acknowledged still counts as queued.
    EXPECT_EQ(number(status(), "queuedEvents"), 1);

    // The next publish flushes the one still waiting as well.
    crashService();
    // Three frames for two events: the first crash, then at the second crash the first one again
    // and the new one.
    ASSERT_TRUE(eventually([&] { return eventIds().size() == 3; }));
    EXPECT_EQ(eventIds()[1], firstId);

    // A new connection sends its heartbeat, then both again.
    cc->forgetGatewayFrames();
    cc->closeConnection(1000);
    // Even a normal close, code 1000, makes the agent connect again.
    ASSERT_TRUE(eventually([&] { return cc->gatewayConnections().size() == 2 && eventIds().size() == 2; }));
    const std::vector<std::string> types = messageTypes(2);
    // Only the first three frames are compared, since further heartbeats may already have
    // followed.
    EXPECT_EQ(std::vector<std::string>(types.begin(), types.begin() + 3),
        (std::vector<std::string>{"heartbeat", "event", "event"}));
    EXPECT_EQ(eventIds()[0], firstId);

    // Each leaves the outbox with its own acknowledgement.
    cc->acknowledgeEvents({firstId});
    ASSERT_TRUE(eventually([&] { return number(status(), "queuedEvents") == 1; }));
    // Without arguments, all events still waiting are acknowledged.
    cc->acknowledgeEvents();
    ASSERT_TRUE(eventually([&] { return number(status(), "queuedEvents") == 0; }));
}

// The queue is filled directly in the database, which is quicker than 150 crashes and gives known
// ids. The counts go 150, 50 after the first batch, 51 with the crash, and 0.
TEST_F(AgentControlCentre, StoredEventsGoOutAHundredAtATimeAndNoneIsLostAcrossARestartOrAnOutage)
{
    startAgent();
    enrol(cc->url());
    ASSERT_TRUE(eventually([&] { return state() == "connected"; }, 10s)) << agent->errors();
    // The enrolment is on disk by now, and the agent must not be running while the test writes to
    // its database.
    stopAgent();

    {
        // The inner block closes the database before the agent opens it again.
        CCLinkStore store(std::make_shared<SQLiteDatabase>((root / "run/audit.sqlite").string()));
        for (int i = 0; i < 150; ++i) {
            // Ids E-1000 to E-1149 with times one second apart, so order by id and order by time
            // agree.
            store.enqueue(CCEvent{.eventId = "E-" + std::to_string(1000 + i), .deviceId = "device-1",
                .ts = Date(std::chrono::seconds(1800000000 + i)), .type = "service.failed", .payload = std::nullopt});
        }
    }
    cc->acknowledgeEventsAtOnce(false);
    cc->forgetGatewayFrames();
    startAgent();
    // With no acknowledgement the agent stops at a hundred, E-1000 to E-1099, although fifty more
    // are waiting.
    ASSERT_TRUE(eventually([&] { return eventIds().size() == 100; }, 20s)) << agent->errors();
    std::vector<std::string> expected;
    for (int i = 0; i < 100; ++i)
        expected.push_back("E-" + std::to_string(1000 + i));
    EXPECT_EQ(eventIds(), expected);
    EXPECT_EQ(cc->acknowledgeEvents().size(), 100u);
    ASSERT_TRUE(eventually([&] { return number(status(), "queuedEvents") == 50; }));

    // While the gateway refuses, a crash is queued; once it accepts, the other fifty and the crash go out.
    cc->refuseUpgrades(503);
    cc->forgetGatewayFrames();
    // The refusal is set before the drop. The other way round, the agent could be back within its
    // 50 ms.
    cc->dropConnection();
    ASSERT_TRUE(eventually([&] { return state() == "disconnected"; }));
    crashService();
    ASSERT_TRUE(eventually([&] { return number(status(), "queuedEvents") == 51; }));
    cc->refuseUpgrades(0);
    ASSERT_TRUE(eventually([&] { return eventIds().size() == 51; }, 20s)) << agent->errors();
    // Refused attempts are listed as connections too, so the number of the newest one is the
    // length of the list.
    const std::vector<std::string> types = messageTypes(static_cast<int>(cc->gatewayConnections().size()));
    EXPECT_EQ(types.front(), "heartbeat");
    EXPECT_EQ(eventIds().front(), "E-1100");
    // Index 49 is the last stored event. The crash follows at index 50, so older events go first.
    EXPECT_EQ(eventIds()[49], "E-1149");
    EXPECT_EQ(cc->acknowledgeEvents().size(), 51u);
    ASSERT_TRUE(eventually([&] { return number(status(), "queuedEvents") == 0; }));
}

// The longer reconnect time keeps "disconnected" visible for about a second; at 50 ms the polling
// below could miss it.
TEST_F(AgentControlCentre, FramesThatAreNoMessageAreIgnoredAndAClosedSocketBringsANewConnection)
{
    startAgent({{"MIRVALO_CC_RECONNECT_MS", "1000"}});
    enrol(cc->url());
    ASSERT_TRUE(eventually([&] { return state() == "connected"; }, 10s)) << agent->errors();

    // A binary frame, a text that is no JSON, and an acknowledgement without its data: three ways
    // to be no message.
    cc->sendFrame("\x01\x02", true);
    cc->sendFrame("no es un mensaje");
    cc->sendFrame(R"({"type":"event-ack"})");
    // Counted after the bad frames were sent, so two more heartbeats show that the link outlived
    // them.
    const std::size_t heartbeats = cc->gatewayMessages("heartbeat").size();
    ASSERT_TRUE(eventually([&] { return cc->gatewayMessages("heartbeat").size() >= heartbeats + 2; }));
    EXPECT_EQ(openConnections(), 1u);
    EXPECT_EQ(state(), "connected");

    cc->closeConnection(4000);
    ASSERT_TRUE(eventually([&] { return state() == "disconnected"; }));
    ASSERT_TRUE(eventually([&] { return openConnections() == 1 && !frames(2).empty(); }, 10s)) << agent->errors();
    EXPECT_EQ(messageTypes(2).front(), "heartbeat");
    EXPECT_TRUE(eventually([&] { return state() == "connected"; }));
}

// The stubborn service opens a window of 3 s in which the link is closed and the service still
// runs.
TEST_F(AgentControlCentre, SIGTERMClosesTheLinkWithGoingAwayBeforeTheServicesStop)
{
    // The service answers no stop request, so it runs on for the stop deadline after the link is closed.
    testsupport::writeFile(serviceFolder() / "behaviour.json", R"({"stop": "silent"})");
    startAgent({{"MIRVALO_STOP_DEADLINE_MS", "3000"}});
    enrol(cc->url());
    ASSERT_TRUE(eventually([&] { return state() == "connected"; }, 10s)) << agent->errors();
    // Taken before the signal, while the service is known to be running.
    const pid_t service = servicePids().back();

    client.reset();
    // Sent by hand, because stopAgent() would wait for the exit and leave no chance to look in
    // between.
    agent->signal(SIGTERM);
    // While the connection is open "closeCode" may be missing; number() then gives -1 and the wait
    // goes on. 1001 is the WebSocket code for going away.
    ASSERT_TRUE(eventually([&] { return number(cc->gatewayConnections()[0], "closeCode") == 1001; }));
    // Signal 0 is not delivered; the call only tells whether the process exists.
    EXPECT_EQ(::kill(service, 0), 0) << "the service had already stopped";
    EXPECT_EQ(agent->waitForExit(), 0) << agent->errors();
    // The agent has ended without stopAgent(), so the destructor has to be told.
    stopped = true;
}

// The gateway refuses from before the enrolment, so each attempt carries the device token and
// fails.
TEST_F(AgentControlCentre, ARefusedUpgradeLeavesNoTokenInTheAgentsOutput)
{
    cc->refuseUpgrades(401);
    startAgent();
    enrol(cc->url());
    // Three attempts give the agent several chances to log a failure with its request.
    ASSERT_TRUE(eventually([&] { return cc->gatewayConnections().size() >= 3; }, 10s)) << agent->errors();
    EXPECT_NE(state(), "connected");
    EXPECT_FALSE(status().find("lastHeartbeat"));
    stopAgent();
    // The output is read after the exit, so messages from the shutdown are included.
    EXPECT_EQ(agent->errors().find("device-token-1"), std::string::npos) << agent->errors();
    // "device-token-1" does not contain "tok-1", so the enrolment token needs a search of its own.
    EXPECT_EQ(agent->errors().find("tok-1"), std::string::npos) << agent->errors();
}

} // namespace
