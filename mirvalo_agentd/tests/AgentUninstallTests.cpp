// The platform uninstall seen from outside: the real agent in development mode on a temporary root with two test
// services, enrolled with the test control centre, "platform/platform.uninstall" asked through "ctl.tools.call",
// and a stand-in control tool that records how it was started, asks "ctl.uninstall.prepare" and stops the agent
// as the stop of its unit would.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>
#include <memory>
#include <string>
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
using testsupport::readIfPresent;
using testsupport::TemporaryFolder;
using testsupport::TestControlCentre;
using testsupport::text;
namespace fs = std::filesystem;

namespace {

using Lines = std::vector<std::string>;

const char* const services[] = {"net.example.a", "net.example.b"};
const std::string launched = R"({"dataPreserved":true,"route":"user-space","uninstalling":true})";

std::string summary(const testsupport::Answer& answer)
{
    return answer.result ? text(*answer.result) : std::to_string(*answer.code) + " " + answer.message;
}

class AgentUninstall : public ::testing::Test {
protected:
    AgentUninstall()
    {
        for (const char* id : services) {
            testsupport::writeFile(bundle(id) / "manifest.json",
                std::string(R"({"id": ")") + id + R"(", "version": "1.0.0", "displayName": "Servicio",
                "executables": {"linux-x86_64": "bin/service"}})");
            testsupport::writeFile(bundle(id) / "bin/behaviour.json", "{}");
            fs::copy_file(MIRVALO_TEST_SERVICE, bundle(id) / "bin/service");
        }
        fs::create_directories(app / "Contents/MacOS");
        fs::create_directories(record);
    }

    ~AgentUninstall() override
    {
        client.reset();
        if (agent && !agent->waitForExit(0s)) {
            agent->signal(SIGTERM);
            agent->waitForExit();
        }
        // A stand-in that was started ends on its own: the test waits for it, so the folder outlives it.
        if (fs::exists(record / "started.json")) eventually([&] { return fs::exists(record / "done.json"); });
        loop.stop();
    }

    fs::path bundle(const std::string& id) const { return root / "services" / (id + ".mirvaloservice"); }

    void startAgent(Environment extra = {}, bool noApplication = false)
    {
        Environment environment{{"HOME", home.path().string()}, {"PATH", "/usr/bin:/bin"},
            {"SSL_CERT_FILE", cc->caFile().string()}, {"MIRVALO_CC_RECONNECT_MS", "50"},
            {"MIRVALO_MACHINE_ENROLLMENT", (home / "machine.json").string()},
            {"MIRVALO_INSTALLED_APP", app.string()}, {"MIRVALO_CTL_PATH", MIRVALO_STANDIN_CTL},
            {"MIRVALO_STANDIN_RECORD", record.string()}};
        for (auto& [name, value] : extra)
            environment[name] = value;
        if (noApplication) environment.erase("MIRVALO_INSTALLED_APP");
        agent = std::make_unique<testsupport::RunningProgram>(MIRVALO_AGENTD,
            std::vector<std::string>{"--dev", "--root", root.string()}, environment, home.path());
        ASSERT_TRUE(agent->waitForError("[mirvalo_agentd] plataforma arriba")) << agent->errors();
        client = std::make_unique<testsupport::Client>(loop, root / "run/bus.sock", "mirvaloctl-1");
    }

    void enrol()
    {
        const testsupport::Answer answer = client->call("ctl.enroll",
            JSONValue(JSONValue::Object{{"token", JSONValue("tok-1")}, {"url", JSONValue(cc->url())},
                {"ccPublicKey", JSONValue(cc->publicKey())}}));
        ASSERT_TRUE(answer.result) << answer.message;
        ASSERT_TRUE(eventually([&] {
            return text(*client->result("ctl.cc.status").find("state")) == R"("connected")";
        })) << agent->errors();
    }

    std::string uninstall()
    {
        return summary(client->call("ctl.tools.call",
            testsupport::json(R"({"tool": "platform/platform.uninstall", "args": {}})")));
    }

    JSONValue recorded(const char* name)
    {
        EXPECT_TRUE(eventually([&] { return fs::exists(record / name); })) << name << agent->errors();
        return MirvaloJSON::decode(readIfPresent(record / name));
    }

    // The state of each service, by id.
    Lines states()
    {
        Lines found;
        const JSONValue listed = client->result("ctl.list");
        for (const JSONValue& row : *listed.arrayValue()) found.push_back(*row.find("state")->stringValue());
        return found;
    }

    // Every start of a service, one pid a line.
    std::size_t starts(const std::string& id) const
    {
        const std::string all = readIfPresent(bundle(id) / "bin/starts.log");
        return static_cast<std::size_t>(std::count(all.begin(), all.end(), '\n'));
    }

    // What the gateway received, in order: "event:<type> <payload>" for each event, "close:<code>" for a close.
    Lines gatewayTrail()
    {
        Lines trail;
        for (const JSONValue& frame : cc->gatewayFrames()) {
            const std::string kind = *frame.find("kind")->stringValue();
            if (kind == "close") trail.push_back("close:" + text(*frame.find("code")));
            if (kind != "text") continue;
            const JSONValue message = MirvaloJSON::decode(*frame.find("data")->stringValue());
            if (*message.find("type")->stringValue() != "event") continue;
            const JSONValue& event = *message.find("data");
            trail.push_back("event:" + *event.find("type")->stringValue() + " " + text(*event.find("payload")));
        }
        return trail;
    }

    TemporaryFolder home;
    fs::path root = home / "root";
    fs::path app = home / "Applications/Mirvalo.app";
    fs::path record = home / "record";
    std::unique_ptr<TestControlCentre> cc =
        std::make_unique<TestControlCentre>(TestControlCentre::Transport::tls, std::vector<std::string>{"tok-1"});
    EventLoop loop{1};
    std::unique_ptr<testsupport::RunningProgram> agent;
    std::unique_ptr<testsupport::Client> client;
};

TEST_F(AgentUninstall, TheControlToolOutlivesTheAgentItQuiets)
{
    startAgent();
    enrol();
    ASSERT_EQ(starts(services[0]), 1u);

    EXPECT_EQ(uninstall(), launched);
    EXPECT_TRUE(agent->waitForError("desinstalación lanzada — mirvaloctl desmonta la plataforma")) << agent->errors();
    EXPECT_NE(agent->errors().find("app=" + app.string() + " route=userSpace [mirvalo_agentd] desinstalación "
                                                           "lanzada — mirvaloctl desmonta la plataforma"),
        std::string::npos)
        << agent->errors();

    // Started detached: nine arguments, no child of the agent, a session of its own, nothing on its standard streams.
    const JSONValue started = recorded("started.json");
    EXPECT_EQ(text(*started.find("arguments")),
        text(JSONValue(JSONValue::Array{"uninstall", "--prepare", "--remove-app", "--app", app.string(), "--root",
            root.string(), "--label", "net.kelvandor.mirvalo.agentd"})));
    EXPECT_NE(*started.find("parent")->numberValue(), double(agent->pid()));
    EXPECT_NE(*started.find("sid")->numberValue(), double(::getsid(agent->pid())));
    EXPECT_NE(*started.find("sid")->numberValue(), double(::getsid(0)));
    for (const char* stream : {"stdin", "stdout", "stderr"})
        EXPECT_EQ(*started.find(stream)->stringValue(), "/dev/null") << stream;

    EXPECT_EQ(text(recorded("answer.json")), R"({"result":{"prepared":true}})");
    // The stand-in's SIGTERM ends the agent with its orderly stop.
    EXPECT_EQ(agent->waitForExit(), 0) << agent->errors();
    EXPECT_EQ(text(recorded("done.json")), R"({"agentEnded":true})");

    // The event left before the link closed as a link closes on the way out.
    EXPECT_EQ(gatewayTrail(), (Lines{"event:device.uninstalling {}", "close:1001"}));
    for (const char* id : services) EXPECT_EQ(starts(id), 1u) << id;
    EXPECT_FALSE(fs::exists(root / "config/cc.json"));
    EXPECT_FALSE(fs::exists(root / "secrets/cc-device-token"));
    EXPECT_TRUE(fs::exists(root / "secrets/device-key"));
    EXPECT_TRUE(fs::exists(root / "secrets/cc-public-key"));
    EXPECT_TRUE(fs::is_directory(app / "Contents/MacOS"));
    EXPECT_TRUE(fs::exists(root / "services" / (std::string(services[0]) + ".mirvaloservice/manifest.json")));
}

// The whole chain with the real control tool: the agent starts it detached, it asks the preparation, takes the
// agent's job down (the fake launch layer's bootout sends SIGTERM, as the unit's stop would) and removes the
// application; the data root stays.
TEST_F(AgentUninstall, TheRealControlToolTakesThePlatformDownAndKeepsTheData)
{
    const fs::path launch = home / "launch";
    testsupport::writeFile(launch / "launchctl",
        "#!/bin/sh\n[ \"$1\" = bootout ] && kill -TERM \"$(cat '" + (root / "run/agentd.pid").string() + "')\"\n");
    fs::permissions(launch / "launchctl", fs::perms::owner_all);
    startAgent({{"MIRVALO_CTL_PATH", MIRVALOCTL}, {"MIRVALO_LAUNCH_FAKE_DIR", launch.string()}});
    enrol();

    EXPECT_EQ(uninstall(), launched);
    EXPECT_EQ(agent->waitForExit(), 0) << agent->errors();
    EXPECT_TRUE(eventually([&] { return !fs::exists(app); })) << agent->errors();

    EXPECT_EQ(gatewayTrail(), (Lines{"event:device.uninstalling {}", "close:1001"}));
    for (const char* id : services) EXPECT_EQ(starts(id), 1u) << id;
    const std::string log = agent->errors();
    EXPECT_LT(log.find(std::string(services[0]) + " detenido"), log.find("señal recibida — parada ordenada")) << log;
    EXPECT_FALSE(fs::exists(root / "config/cc.json"));
    EXPECT_TRUE(fs::exists(root / "services" / (std::string(services[0]) + ".mirvaloservice/manifest.json")));
}

// Prepared without the control tool: a service is refused, a device not enrolled publishes nothing, and the agent
// runs on with its bus open and no service until its orderly stop.
TEST_F(AgentUninstall, PrepareIsForLocalProgramsAndOneWay)
{
    testsupport::writeFile(bundle(services[1]) / "bin/behaviour.json",
        R"({"requests": [{"waitFor": "go"}, {"method": "ctl.uninstall.prepare"}]})");
    startAgent();
    ASSERT_TRUE(eventually([&] { return states() == Lines{"running", "running"}; })) << agent->errors();
    testsupport::writeFile(bundle(services[1]) / "bin/go", "");
    ASSERT_TRUE(eventually([&] { return fs::exists(bundle(services[1]) / "bin/answers.json"); })) << agent->errors();
    EXPECT_EQ(readIfPresent(bundle(services[1]) / "bin/answers.json"),
        R"x([{"error":{"code":-32001,"message":"solo una interfaz local (mirvaloctl o la app) puede invocar ctl.uninstall.prepare"}}])x");
    EXPECT_EQ(states(), (Lines{"running", "running"}));

    for (int call = 0; call < 2; ++call)
        EXPECT_EQ(summary(client->call("ctl.uninstall.prepare")), R"({"prepared":true})");
    EXPECT_EQ(text(client->result("ctl.cc.status")), R"({"queuedEvents":0,"state":"idle"})");
    EXPECT_TRUE(cc->gatewayConnections().empty());
    EXPECT_EQ(states(), (Lines{"stopped", "stopped"}));
    std::this_thread::sleep_for(1s); // a restart would come within its backoff
    for (const char* id : services) EXPECT_EQ(starts(id), 1u) << id;
    // The bus stays open.
    EXPECT_EQ(states(), (Lines{"stopped", "stopped"}));

    client.reset();
    agent->signal(SIGTERM);
    EXPECT_EQ(agent->waitForExit(), 0) << agent->errors();
}

// Refused before anything starts: the stand-in never runs and the services run on.
TEST_F(AgentUninstall, WhatCannotBeRemovedSafelyStartsNothing)
{
    fs::create_directories(home / "Applications/Mirvalo");
    fs::create_directory_symlink(app, home / "Applications/Link.app");
    const fs::path notExecutable = home / "mirvaloctl";
    testsupport::writeFile(notExecutable, "#!/bin/sh\n");
    const fs::path holder = home / "Holder.app";
    const std::string agentd = fs::canonical(MIRVALO_AGENTD).string();

    const struct {
        Environment set;
        bool noApplication;
        fs::path root;
        std::string answer;
    } cases[] = {
        {{{"MIRVALO_CTL_PATH", notExecutable.string()}}, false, root,
            "-32603 no hay mirvaloctl ejecutable en " + notExecutable.string()},
        {{}, true, root,
            "-32603 la plataforma no corre desde una instalación (.app) — nada que desinstalar (ejecutable: " + agentd
                + "; argv0: " + MIRVALO_AGENTD + ")"},
        {{{"MIRVALO_INSTALLED_APP", (home / "Applications/Mirvalo").string()}}, false, root,
            "-32002 la app instalada no se llama *.app: " + (home / "Applications/Mirvalo").string()},
        {{{"MIRVALO_INSTALLED_APP", (home / "Applications/Link.app").string()}}, false, root,
            "-32002 la app instalada es un enlace, no se sigue: " + (home / "Applications/Link.app").string()},
        {{{"MIRVALO_INSTALLED_APP", holder.string()}}, false, holder / "Contents/data",
            "-32002 la app instalada contiene la raíz de datos " + (holder / "Contents/data").string() + ": "
                + holder.string()},
    };
    for (const auto& c : cases) {
        root = c.root;
        startAgent(c.set, c.noApplication);
        EXPECT_EQ(uninstall(), c.answer);
        if (root == home / "root") {
            EXPECT_EQ(states(), (Lines{"running", "running"}));
        }
        client.reset();
        agent->signal(SIGTERM);
        EXPECT_EQ(agent->waitForExit(), 0) << agent->errors();
        EXPECT_EQ(agent->errors().find("desinstalación lanzada"), std::string::npos);
    }
    EXPECT_FALSE(fs::exists(record / "started.json"));
    EXPECT_TRUE(fs::is_directory(holder / "Contents/data/run"));
}

} // namespace
