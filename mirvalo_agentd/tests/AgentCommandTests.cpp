// The control centre's commands, seen from outside: the real agent in --dev on a temporary root with one test
// service, enrolled with the test control centre, whose gateway signs each command (well or badly) and waits for
// its acknowledgement. What a command did shows in the files, the bus and the frames the control centre got.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "MirvaloProtocol/MirvaloJSON.h"
#include "MirvaloRuntime/EventLoop.h"
#include "mirvalo_agentd/tests/AgentBusClient.h"
#include "tests/integration/RunningProgram.h"
#include "tests/integration/TestControlCentre.h"
#include "tests/support/JSONText.h"
#include "tests/support/TemporaryFolder.h"

using namespace mirvalo;
using namespace std::chrono_literals;
using testsupport::eventually;
using testsupport::json;
using testsupport::readIfPresent;
using testsupport::TemporaryFolder;
using testsupport::TestControlCentre;
using testsupport::text;
using Signature = TestControlCentre::Signature;
namespace fs = std::filesystem;

namespace {

// The same id is also spelled out in the bundle folder's name, the manifest and most of the
// commands below, so a change here has to be made there too.
constexpr const char* service = "net.example.svc";

// The service's tools answer, fail, take their time or end the program; a configuration change asks for a
// restart.
constexpr const char* behaviour = R"({"configChanged": {"restartRequired": true}, "tools": {
    "svc.echo": {"result": {"eco": true}},
    "svc.fail": {"error": {"code": -32010, "message": "no puedo"}},
    "svc.slow": {"delayMs": 3000, "result": "tarde"},
    "svc.exit": {"exit": 3}}})";

// The time is cut down to whole seconds, so the result can lie up to one second before the moment
// asked for: at 10.7 s, dateIn(2s) gives 12 s, not 12.7 s. A negative argument gives a date
// already past.
std::string dateIn(std::chrono::seconds from)
{
    return MirvaloJSON::formatDate(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now() + from));
}

// An acknowledgement in short: "acked <result>" (and " epoch" when it carries a configuration epoch), or
// "nacked <code> <message>"; "none" when none came.
std::string summary(const std::optional<JSONValue>& ack)
{
    // A missing acknowledgement becomes a word of its own, so a timeout shows up as an ordinary
    // mismatch in the comparisons.
    if (!ack) return "none";
    const std::string status = *ack->find("status")->stringValue();
    // The error decides the form, whatever the status says: code -32602 with "falta id" under the
    // status "nacked" gives "nacked -32602 falta id".
    if (const JSONValue* error = ack->find("error")) {
        return status + " " + text(*error->find("code")) + " " + *error->find("message")->stringValue();
    }
    const JSONValue* result = ack->find("result");
    // An acknowledgement with neither error nor result ends in "-". Of the epoch only its presence
    // is told, so the expected texts need not know its value.
    return status + " " + (result ? text(*result) : "-") + (ack->find("configEpoch") ? " epoch" : "");
}

// Each test gets its own folder, control centre and event loop, and calls startAgent() before it
// sends anything. Commands go from the control centre through the gateway to the agent, while
// "client" asks the same agent over the local bus, which gives a second view of what a command
// did. The service leaves its traces as files beside its executable, and those files outlive a
// restart of the agent.
class AgentCommands : public ::testing::Test {
protected:
    // The bundle has to be complete before the agent starts, since no test installs it later. Only
    // "svc.echo" is declared in the manifest; the other tools exist just in the service's
    // behaviour and are reached by forwarded commands.
    AgentCommands()
    {
        testsupport::writeFile(root / "services/net.example.svc.mirvaloservice/manifest.json",
            R"({"id": "net.example.svc", "version": "1.0.0", "displayName": "Servicio",
            "executables": {"linux-x86_64": "bin/service"},
            "configSchema": {"type": "object", "properties": {"greeting": {"type": "string", "default": "hola",
                "description": "Saludo", "x-risk": "safe"}}},
            "tools": [{"name": "svc.echo", "description": "Repite", "inputSchema": {"type": "object"}}]})");
        testsupport::writeFile(serviceFolder() / "behaviour.json", behaviour);
        // The copy takes the name that the manifest gives as the executable, "bin/service".
        fs::copy_file(MIRVALO_TEST_SERVICE, serviceFolder() / "service");
        // A known first content: the first flags.set must leave exactly "{}" in the backup.
        testsupport::writeFile(flagsFile(), "{}");
    }

    // The agent is still set when a test ends without stopping it, also after a failed assertion,
    // and is then stopped here. The loop stops last because the client, which stopAgent() drops,
    // was built on it.
    ~AgentCommands() override
    {
        if (agent) stopAgent();
        loop.stop();
    }

    fs::path serviceFolder() const { return root / "services/net.example.svc.mirvaloservice/bin"; }
    fs::path flagsFile() const { return root / "config/flags.json"; }
    std::string flags() const { return readIfPresent(flagsFile()); }
    std::string flagsBackup() const { return readIfPresent(root / "config/flags.json.bak"); }

    // Starts the agent; the first time it is also enrolled. Returns once the link is connected and the service
    // has said hello.
    void startAgent()
    {
        // Heartbeats every 400 ms and reconnects after 50 ms keep the tests short. The certificate
        // file makes the agent accept the test control centre's TLS certificate, and HOME and the
        // machine enrolment file point into the temporary folder, so nothing of the real user's is
        // touched.
        agent = std::make_unique<testsupport::RunningProgram>(MIRVALO_AGENTD,
            std::vector<std::string>{"--dev", "--root", root.string()},
            Environment{{"HOME", home.path().string()}, {"PATH", "/usr/bin:/bin"},
                {"SSL_CERT_FILE", cc->caFile().string()}, {"MIRVALO_SESSION_ID", "sess-test"},
                {"MIRVALO_MACHINE_ENROLLMENT", (home / "machine.json").string()}, {"MIRVALO_HEARTBEAT_MS", "400"},
                {"MIRVALO_CC_RECONNECT_MS", "50"}},
            home.path());
        // The bus is used only after this line has appeared, because the client below connects to
        // the agent's socket.
        ASSERT_TRUE(agent->waitForError("[mirvalo_agentd] plataforma arriba")) << agent->errors();
        client = std::make_unique<testsupport::Client>(loop, root / "run/bus.sock", "mirvaloctl-cc-test");
        // A restarted agent has to find its enrolment on disk. Skipping the call the second time
        // makes the restart depend on what the first run stored.
        if (!enrolled) {
            const testsupport::Answer answer = client->call("ctl.enroll",
                json(R"({"token": "tok-1", "url": ")" + cc->url() + R"(", "ccPublicKey": ")" + cc->publicKey()
                    + R"("})"));
            ASSERT_TRUE(answer.result) << answer.message;
            enrolled = true;
        }
        ASSERT_TRUE(eventually([&] { return linkState() == "connected"; }, 10s)) << agent->errors();
        ASSERT_TRUE(eventually([&] {
            return readIfPresent(serviceFolder() / "hello.json").find("true") != std::string::npos;
        })) << agent->errors();
    }

    // The client goes first, so that no bus connection of the test is open while the agent shuts
    // down. Exit code 0 is part of every test that comes through here. Resetting "agent" tells the
    // destructor that nothing is left to stop.
    void stopAgent()
    {
        client.reset();
        agent->signal(SIGTERM);
        EXPECT_EQ(agent->waitForExit(), 0) << agent->errors();
        agent.reset();
    }

    // The state is asked over the bus, so this needs a running agent and a connected client.
    std::string linkState()
    {
        const JSONValue status = client->result("ctl.cc.status");
        return *status.find("state")->stringValue();
    }

    // A command without a "cmdId" is given one on its way out, "test-cmd-" and a number. Tests
    // that repeat a command therefore write the id themselves. When no acknowledgement comes
    // within "wait", the returned "ack" is empty.
    TestControlCentre::SentCommand send(const std::string& command, Signature how = Signature::valid,
        std::chrono::milliseconds wait = 10s)
    {
        return cc->sendCommand(json(command), how, wait);
    }
    std::string run(const std::string& command, Signature how = Signature::valid)
    {
        return summary(send(command, how).ack);
    }

    // The service's processes so far, oldest first.
    std::vector<std::string> servicePids() const
    {
        std::vector<std::string> pids;
        const std::string all = readIfPresent(serviceFolder() / "starts.log");
        // Only lines that end in a newline count, so a pid still being written is left out.
        // "12\n34\n" gives "12" from position 0 and "34" from position 3; at position 6 no newline
        // is found and the loop ends.
        for (std::size_t at = 0, end; (end = all.find('\n', at)) != std::string::npos; at = end + 1)
            pids.push_back(all.substr(at, end - at));
        return pids;
    }

    // The events of one type the control centre got, as canonical payloads.
    std::vector<std::string> events(const std::string& type)
    {
        std::vector<std::string> payloads;
        for (const JSONValue& event : cc->gatewayMessages("event")) {
            // The payload is compared as text, so the expected strings in the tests must have
            // their keys in the canonical order and no spaces.
            if (*event.find("type")->stringValue() == type) payloads.push_back(text(*event.find("payload")));
        }
        return payloads;
    }

    // The message types the control centre got, in order.
    std::vector<std::string> messageTypes()
    {
        std::vector<std::string> types;
        // All frames are read in one sequence, because asking for one type at a time would lose
        // the order between an event and an acknowledgement.
        for (const JSONValue& frame : cc->gatewayFrames()) {
            // Frames of another kind carry no JSON message to decode.
            if (*frame.find("kind")->stringValue() != "text") continue;
            types.push_back(*MirvaloJSON::decode(*frame.find("data")->stringValue()).find("type")->stringValue());
        }
        return types;
    }

    // The qualified names of the tools listed for local programs, one per line.
    std::string toolListing()
    {
        std::string names;
        const JSONValue tools = client->result("ctl.tools.list");
        for (const JSONValue& tool : *tools.arrayValue())
            names += *tool.find("qualified")->stringValue() + "\n";
        return names;
    }

    // Declared first, so it is destroyed last: the agent, the client and the control centre are
    // gone before their folder is removed. "root" is also built from it.
    TemporaryFolder home;
    fs::path root = home / "root";
    // "tok-1" is the one enrolment token this control centre is given, and startAgent() uses the
    // same one.
    std::unique_ptr<TestControlCentre> cc =
        std::make_unique<TestControlCentre>(TestControlCentre::Transport::tls, std::vector<std::string>{"tok-1"});
    // Declared before the client, which holds on to it and so has to be destroyed earlier.
    EventLoop loop{1};
    std::unique_ptr<testsupport::RunningProgram> agent;
    std::unique_ptr<testsupport::Client> client;
    // Set after the first successful enrolment and kept over stopAgent(), so it describes the
    // temporary root and not the running process.
    bool enrolled = false;
};

// A bare JSON member without braces or commas, to be spliced into a command: the text before it
// must end in a comma and the text after it must close the object.
constexpr const char* approved = R"("dualControl": {"required": true, "approvedBy": "ana"})";

// One command text is sent three times: in time, past its deadline and to a new process. The
// acknowledgements are compared whole, so a fresh one that differed in any member would fail.
TEST_F(AgentCommands, AReplayedCommandGetsItsStoredAckAndRunsOnceAlsoPastItsDeadlineAndAfterARestart)
{
    startAgent();
    const std::string command
        = R"({"cmdId": "replay-1", "method": "flags.set", "params": {"flags": {"a": false}}, "deadline": ")"
        + dateIn(2s) + R"("})";
    const TestControlCentre::SentCommand first = send(command);
    ASSERT_TRUE(first.ack) << agent->errors();
    EXPECT_EQ(summary(first.ack), R"(acked {"ok":true})");
    EXPECT_EQ(flags(), R"({"a":false})");
    EXPECT_EQ(flagsBackup(), "{}");
    // The same content once more would leave the file alone but copy it over the backup.
    testsupport::writeFile(flagsFile(), R"({"a":false})");
    // The marker is not something flags.set could write. If the command ran again, the backup
    // would hold {"a":false} instead.
    testsupport::writeFile(root / "config/flags.json.bak", "marca");

    // The deadline lies at most 2 s after the command was built, so 2.5 s is past it even without
    // the rounding down. A command judged anew would now get the deadline error.
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(text(*send(command).ack), text(*first.ack)) << "past its deadline";
    stopAgent();
    startAgent();
    // The new process has nothing in memory from the first run, so an equal answer must come from
    // disk.
    EXPECT_EQ(text(*send(command).ack), text(*first.ack)) << "after a restart";
    EXPECT_EQ(flags(), R"({"a":false})");
    EXPECT_EQ(flagsBackup(), "marca");
}

// Each kind of bad signature is sent twice under one id and then once well signed. A stored
// refusal would show in two places: the second copy would bring no new event, and the good copy
// would be refused.
TEST_F(AgentCommands, BadSignaturesAreRefusedWarnedAndPublishedEachTimeAndNeverStored)
{
    startAgent();
    const std::vector<Signature> bad{Signature::brokenBase64, Signature::otherKey, Signature::changedAfterSigning};
    for (std::size_t n = 0; n < bad.size(); ++n) {
        const std::string cmdId = "bad-" + std::to_string(n);
        const std::string command = R"({"cmdId": ")" + cmdId + R"(", "method": "flags.set", "params": {"flags": {}}})";
        // The expected payload is written in canonical form, as events() returns it.
        const std::string violation = R"({"cmdId":")" + cmdId + R"(","reason":"firma de comando inválida"})";
        std::vector<std::string> eventIds;
        for (int copy = 1; copy <= 2; ++copy) {
            // Forgetting the earlier frames lets the checks below count what this one copy caused.
            cc->forgetGatewayFrames();
            EXPECT_EQ(run(command, bad[n]), "nacked -32001 firma de comando inválida") << cmdId << " copy " << copy;
            // One event per copy, and it left before the refusal.
            std::vector<std::string> types = messageTypes();
            // Heartbeats run on their own timer and can fall between any two frames, so they are
            // taken out before the order is compared.
            types.erase(std::remove(types.begin(), types.end(), "heartbeat"), types.end());
            EXPECT_EQ(types, (std::vector<std::string>{"event", "ack"})) << cmdId << " copy " << copy;
            EXPECT_EQ(events("integrity.violation"), std::vector<std::string>{violation}) << cmdId << " copy " << copy;
            for (const JSONValue& event : cc->gatewayMessages("event"))
                eventIds.push_back(text(*event.find("eventId")));
        }
        ASSERT_EQ(eventIds.size(), 2u);
        // Two different ids show that the second copy made an event of its own and that the first
        // was not simply sent again.
        EXPECT_NE(eventIds[0], eventIds[1]);
        // Nothing was stored: well signed now, it runs.
        EXPECT_EQ(run(command), R"(acked {"ok":true})") << cmdId;
    }
    EXPECT_NE(agent->errors().find("comando con firma inválida"), std::string::npos) << agent->errors();

    // Past its deadline and badly signed: the signature. Past its deadline without dual control: the deadline,
    // stored, so an approved copy in time still gets it.
    const std::string late
        = R"({"cmdId": "late-1", "method": "platform.disable", "deadline": ")" + dateIn(-60s) + R"("})";
    // This refusal is not stored either, otherwise the next line would get the signature error
    // again.
    EXPECT_EQ(run(late, Signature::otherKey), "nacked -32001 firma de comando inválida");
    EXPECT_EQ(run(late), "nacked -32003 deadline vencido (expired)");
    // This copy has no deadline and is approved, so on its own it would be carried out. It gets
    // the old refusal because the stored answer is found by "cmdId", even though the content
    // differs.
    EXPECT_EQ(run(R"({"cmdId": "late-1", "method": "platform.disable", )" + std::string(approved) + "}"),
        "nacked -32003 deadline vencido (expired)");
}

// Every refusal is tried on two paths, a platform method and one aimed at the service. Only then
// does an approved quarantine run, since it takes the service out of use for the rest of the test.
TEST_F(AgentCommands, HighImpactMethodsNeedApprovedDualControlWhateverTheTarget)
{
    startAgent();
    // The tool has to be listed at the start, or its absence after the quarantine would prove
    // nothing.
    ASSERT_NE(toolListing().find("net.example.svc/svc.echo"), std::string::npos);
    // The member missing altogether, not required, an empty approver and no approver: four forms
    // that must count as not approved.
    const std::vector<std::string> notApproved{"", R"(, "dualControl": {"required": false, "approvedBy": "ana"})",
        R"(, "dualControl": {"required": true, "approvedBy": ""})", R"(, "dualControl": {"required": true})"};
    for (const std::string& dual : notApproved) {
        EXPECT_EQ(run(R"({"method": "service.quarantine", "params": {"id": "net.example.svc"})" + dual + "}"),
            "nacked -32001 service.quarantine exige dual control aprobado")
            << dual;
        // Aimed at the service, it is refused before it is forwarded (the service would not know the method).
        EXPECT_EQ(run(R"({"target": "net.example.svc", "method": "platform.disable")" + dual + "}"),
            "nacked -32001 platform.disable exige dual control aprobado")
            << dual;
    }
    // One start so far: none of the eight refused commands led to a new service process.
    EXPECT_EQ(servicePids().size(), 1u);

    EXPECT_EQ(run(R"({"method": "service.quarantine", "params": {"id": "net.example.svc"}, )" + std::string(approved)
                  + "}"),
        R"(acked {"quarantined":true})");
    EXPECT_NE(text(client->result("ctl.list")).find("quarantined"), std::string::npos);
    // The search is for the prefix up to "/", so any tool of the service still listed would fail,
    // not just "svc.echo".
    EXPECT_EQ(toolListing().find("net.example.svc/"), std::string::npos) << toolListing();
    // The supervisor's event goes out by a task of its own: it may follow the ack.
    EXPECT_TRUE(eventually([&] { return events("service.quarantined").size() == 1u; })) << agent->errors();
}

// The cases share one agent and run in order, so later ones see what earlier ones left. New cases
// belong at the end or the expectations that depend on position and on the last flags.set have to
// be adapted.
TEST_F(AgentCommands, ThePlatformRunsItsOwnMethodsAndRefusesMissingParams)
{
    startAgent();
    const std::string dual = std::string(", ") + approved;
    struct Case {
        std::string command;
        std::string ack;
    };
    // The empty expectation stands for a result that cannot be written down beforehand.
    // platform.enable follows platform.disable directly, so the tool call after it meets an
    // enabled platform.
    const std::vector<Case> cases{
        {R"({"method": "config.set", "params": {"subject": "platform", "patch": {"updates": {"channel": "beta"}}}})",
            R"(acked {"diff":{"updates":{"channel":"beta"}},"restartRequired":false} epoch)"},
        {R"({"method": "flags.set", "params": {"flags": {"net.example.svc/svc.echo": false}}})",
            R"(acked {"ok":true})"},
        {R"({"method": "flags.set", "params": {"flags": {"b": true}}})", R"(acked {"ok":true})"},
        {R"({"method": "service.start", "params": {"id": "net.example.nada"}})", R"(acked {"ok":true})"},
        {R"({"method": "service.quarantine", "params": {"id": "net.example.nada"})" + dual + "}",
            "nacked -32602 servicio desconocido: net.example.nada"},
        {R"({"method": "platform.disable")" + dual + "}", R"(acked {"disabled":true})"},
        {R"({"method": "platform.enable"})", R"(acked {"disabled":false})"},
        {R"({"method": "tool.call", "params": {"tool": "platform/platform.status"}})", ""},
        {R"({"method": "health.ping"})", "nacked -32601 método desconocido para platform: health.ping"},
        {R"({"method": "service.install", "params": {"url": "nada", "sha256": "00"})" + dual + "}",
            "nacked -32602 url inválida: nada"},
        {R"({"method": "service.update", "params": {"url": "https://x", "sha256": "00"}})",
            "nacked -32601 service.update no disponible en este agentd"},
        {R"({"method": "platform.update", "params": {"url": "https://x", "sha256": "00"})" + dual + "}",
            "nacked -32601 platform.update no disponible en este agentd"},
        // Missing params, params that are no object and members of the wrong kind are all missing.
        {R"({"method": "config.set"})", "nacked -32602 config.set exige {subject, patch}"},
        {R"({"method": "config.set", "params": "platform"})", "nacked -32602 config.set exige {subject, patch}"},
        {R"({"method": "config.set", "params": {"subject": 1, "patch": {}}})",
            "nacked -32602 config.set exige {subject, patch}"},
        {R"({"method": "config.set", "params": {"subject": "platform"}})",
            "nacked -32602 config.set exige {subject, patch}"},
        {R"({"method": "flags.set", "params": {}})", "nacked -32602 flags.set exige {flags}"},
        {R"({"method": "flags.set", "params": [1]})", "nacked -32602 flags.set exige {flags}"},
        {R"({"method": "service.start", "params": {"id": 3}})", "nacked -32602 falta id"},
        {R"({"method": "service.stop"})", "nacked -32602 falta id"},
        {R"({"method": "service.quarantine", "params": {"id": null})" + dual + "}", "nacked -32602 falta id"},
        {R"({"method": "tool.call", "params": {"tool": 1}})", "nacked -32602 tool.call exige {tool, args}"},
    };
    for (const Case& c : cases) {
        const std::optional<JSONValue> ack = send(c.command).ack;
        if (c.ack.empty()) {
            // rfind with position 0 can match only at the start, so this asks whether the summary
            // begins with "acked {".
            EXPECT_EQ(summary(ack).rfind("acked {", 0), 0u) << summary(ack);
        } else {
            EXPECT_EQ(summary(ack), c.ack) << c.command;
        }
    }
    // flags.set replaced the whole file; the backup holds the one before.
    EXPECT_EQ(flags(), R"({"b":true})");
    // The agent writes "/" as "\/", and the raw file text is compared, so the escape belongs in
    // the expected string. The two later flags.set cases were refused and moved neither file.
    EXPECT_EQ(flagsBackup(), R"({"net.example.svc\/svc.echo":false})");

    // The platform tool ran as the control centre, under the command's id.
    const std::string audit = text(client->result("ctl.tools.audit"));
    // The tool call is the eighth case and no case names a "cmdId", so it went out as
    // "test-cmd-8". A case put before it changes this number. The check is split in two because
    // the duration between the parts varies.
    EXPECT_NE(audit.find(R"("caller":"cc","correlationId":"test-cmd-8","durationMs")"), std::string::npos) << audit;
    EXPECT_NE(audit.find(R"("origin":"cc","outcome":"ok","tool":"platform\/platform.status")"), std::string::npos)
        << audit;

    // The service's own subject: the service asks for a restart, so it runs anew.
    ASSERT_TRUE(eventually([&] { return text(client->result("ctl.list")).find(R"("running")") != std::string::npos; }));
    // Read only once the service is running, so that a start still under way is not taken below
    // for the restart.
    const std::string firstPid = servicePids().back();
    EXPECT_EQ(
        run(R"({"method": "config.set", "params": {"subject": "net.example.svc", "patch": {"greeting": "hey"}}})"),
        R"(acked {"diff":{"greeting":"hey"},"restartRequired":true} epoch)");
    // The acknowledgement can arrive before the new process has written its pid, hence the wait.
    ASSERT_TRUE(eventually([&] { return servicePids().back() != firstPid; }));
    EXPECT_NE(readIfPresent(serviceFolder() / "config-changed.log").find(R"("greeting":"hey")"), std::string::npos);

    // A refused patch: "config.nacked" reaches the control centre before the refusal.
    cc->forgetGatewayFrames();
    const std::string refused
        = run(R"({"method": "config.set", "params": {"subject": "platform", "patch": {"updates": {"channel": "x"}}}})");
    // One text for both places: the error given to the control centre and the one in the event
    // must agree.
    const std::string configError
        = "config inválida: $.updates.channel: [enum] valor fuera del conjunto admitido (3 opciones)";
    EXPECT_EQ(refused, "nacked -32007 " + configError);
    // "event" before "ack" is the order under test, so the frames are read as one sequence.
    std::vector<std::string> types = messageTypes();
    types.erase(std::remove(types.begin(), types.end(), "heartbeat"), types.end());
    EXPECT_EQ(types, (std::vector<std::string>{"event", "ack"}));
    ASSERT_EQ(events("config.nacked").size(), 1u);
    EXPECT_EQ(events("config.nacked")[0], R"({"error":")" + configError + R"(","subject":"platform"})");

    // Stopped and started again by command.
    EXPECT_EQ(run(R"({"method": "service.stop", "params": {"id": "net.example.svc"}})"), R"(acked {"ok":true})");
    // Counted after the stop was acknowledged, so the start that follows must add exactly one
    // process.
    const std::size_t starts = servicePids().size();
    EXPECT_EQ(run(R"({"method": "service.start", "params": {"id": "net.example.svc"}})"), R"(acked {"ok":true})");
    EXPECT_TRUE(eventually([&] { return servicePids().size() == starts + 1; }));
}

// The first calls reach the service and return its own answers; the others are refused by the
// agent because no bound connection has that id. The call that ends the process comes last, as
// nothing could be asked of it afterwards.
TEST_F(AgentCommands, CommandsForAServiceGoOnlyToTheConnectionBoundAsThatService)
{
    startAgent();
    const auto forward = [&](const std::string& target, const std::string& method, const std::string& params) {
        return run(R"({"target": ")" + target + R"(", "method": ")" + method + R"(", "params": )" + params + "}");
    };
    EXPECT_EQ(forward(service, "tool.call", R"({"tool": "svc.echo"})"), R"(acked {"eco":true})");
    // The tool's own code and message pass through unchanged.
    EXPECT_EQ(forward(service, "tool.call", R"({"tool": "svc.fail"})"), "nacked -32010 no puedo");
    // The service words this refusal itself. The platform's own version, in the test above, adds
    // "para platform".
    EXPECT_EQ(forward(service, "otro.metodo", "{}"), "nacked -32601 método desconocido: otro.metodo");
    EXPECT_EQ(forward("net.example.nadie", "tool.call", "{}"), "nacked -32002 cliente no conectado: net.example.nadie");
    // A bus client that says it is a service no supervisor started is connected, but not as that service.
    testsupport::Client impostor(loop, root / "run/bus.sock", "net.example.impostor");
    // The answer is the same as for an id nobody uses, so claiming a name on the bus is not enough
    // to receive commands.
    EXPECT_EQ(forward("net.example.impostor", "tool.call", "{}"),
        "nacked -32002 cliente no conectado: net.example.impostor");
    // The service ends while it is asked.
    EXPECT_EQ(forward(service, "tool.call", R"({"tool": "svc.exit"})"), "nacked -32603 closed");
}

TEST_F(AgentCommands, HeartbeatsGoOnWhileAServiceTakesItsTimeAndADroppedConnectionGetsTheStoredAck)
{
    startAgent();
    const std::string slow = R"({"cmdId": "slow-1", "target": "net.example.svc", "method": "tool.call",
        "params": {"tool": "svc.slow"}})";
    // Without this, heartbeats from before the command would count towards the four expected
    // below.
    cc->forgetGatewayFrames();
    EXPECT_EQ(summary(send(slow).ack), R"(acked "tarde")");
    std::vector<std::string> types = messageTypes();
    // A heartbeat may follow the ack before the frames are read.
    const auto last
        = std::find_if(types.rbegin(), types.rend(), [](const std::string& type) { return type != "heartbeat"; });
    ASSERT_NE(last, types.rend());
    EXPECT_EQ(*last, "ack");
    // About seven beats fit into 3 s. Four leaves room for a slow machine and still fails if the
    // link stood still while it waited for the service.
    EXPECT_GE(std::count(types.begin(), types.end(), "heartbeat"), 4) << "3 s at 400 ms";

    // The connection drops while the service takes its time; the command runs to its end and is stored.
    const std::string dropped = R"({"cmdId": "slow-2", "target": "net.example.svc", "method": "tool.call",
        "params": {"tool": "svc.slow"}})";
    // 300 ms is far less than the tool's 3 s: time enough for the command to arrive, too little
    // for an answer.
    EXPECT_EQ(summary(send(dropped, Signature::valid, 300ms).ack), "none");
    cc->dropConnection();
    ASSERT_TRUE(eventually([&] { return cc->gatewayConnections().size() >= 2 && linkState() == "connected"; }, 10s));
    // Longer than the whole delay of the tool, so the second sending meets a finished command and
    // not one still running.
    std::this_thread::sleep_for(3500ms);
    EXPECT_EQ(summary(send(dropped).ack), R"(acked "tarde")");
    const std::string calls = readIfPresent(serviceFolder() / "tool-calls.log");
    // One line for "slow-1" and one for "slow-2". Running "slow-2" again would have made three.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), '\n'), 2) << calls;
}

// Fills the store of acknowledgements to its limit and one beyond. The backup file tells a replay
// from a run, as in the replay test: only a run copies the current flags over it.
TEST_F(AgentCommands, AfterAThousandAndOneAcknowledgedCommandsTheFirstIsCheckedAndRunAgain)
{
    startAgent();
    const std::string first = R"({"cmdId": "first", "method": "flags.set", "params": {"flags": {"n": 1}}})";
    ASSERT_EQ(run(first), R"(acked {"ok":true})");
    // The range is half open. Starting the unknown service "x" is acknowledged without an error,
    // so these commands fill the store and leave the flags alone.
    const auto others = [&](int from, int to) {
        for (int n = from; n < to; ++n) {
            ASSERT_EQ(run(R"({"cmdId": "other-)" + std::to_string(n)
                          + R"(", "method": "service.start", "params": {"id": "x"}})"),
                R"(acked {"ok":true})");
        }
    };
    // Ids 1 to 999 make a thousand together with "first", which is now the oldest.
    others(1, 1000);
    testsupport::writeFile(root / "config/flags.json.bak", "marca");
    // The newest thousand still hold it: replayed, not run.
    ASSERT_EQ(run(first), R"(acked {"ok":true})");
    EXPECT_EQ(flagsBackup(), "marca");
    // The thousand and first command pushes "first" out although it was replayed a moment ago, so
    // a replay does not renew its place.
    others(1000, 1001);
    ASSERT_EQ(run(first), R"(acked {"ok":true})");
    EXPECT_EQ(flagsBackup(), R"({"n":1})") << "run again";
    // Even a bad signature gets the stored answer, so the store is consulted before the signature
    // is checked.
    EXPECT_EQ(run(first, Signature::otherKey), R"(acked {"ok":true})") << "stored again";
}

} // namespace
