// The tool against the real agent in development mode on a temporary root, with test services.

#include <gtest/gtest.h>

#include <csignal>

#include "mirvaloctl/tests/CtlTestSupport.h"
#include "tests/integration/RunningProgram.h"

using namespace mirvalo;
using namespace std::chrono_literals;
using testsupport::eventually;
using testsupport::linesOf;
using testsupport::readIfPresent;
using testsupport::TemporaryFolder;

namespace {

struct TestService {
    std::string id;
    std::string version;
    std::vector<std::string> stdoutLines;
};

// The agent in --dev on "<home>/root", started from <home>, with the given test services. The tool runs from <home>
// too, with the root typed as "root/".
class CtlWithAgent : public ::testing::Test {
protected:
    void startAgent(const std::vector<TestService>& services)
    {
        for (const TestService& service : services) {
            const std::filesystem::path bundle = root / "services" / (service.id + ".mirvaloservice");
            testsupport::writeFile(bundle / "manifest.json",
                R"({"id": ")" + service.id + R"(", "version": ")" + service.version +
                    R"(", "displayName": "Prueba",
                    "executables": {"linux-x86_64": "bin/service"}})");
            JSONValue::Array lines(service.stdoutLines.begin(), service.stdoutLines.end());
            testsupport::writeFile(bundle / "bin/behaviour.json",
                MirvaloJSON::encode(JSONValue(JSONValue::Object{{"stdout", JSONValue(std::move(lines))}})));
            std::filesystem::copy_file(MIRVALO_TEST_SERVICE, bundle / "bin/service");
        }
        agent = std::make_unique<testsupport::RunningProgram>(MIRVALO_AGENTD,
            std::vector<std::string>{"--dev", "--root", root.string()},
            Environment{{"HOME", home.path().string()}, {"PATH", "/usr/bin:/bin"}}, home.path());
        ASSERT_TRUE(agent->waitForError("[mirvalo_agentd] plataforma arriba")) << agent->errors();
    }

    void TearDown() override
    {
        if (agent && !agent->waitForExit(0ms)) {
            agent->signal(SIGTERM);
            EXPECT_EQ(agent->waitForExit(), 0) << agent->errors();
        }
    }

    testsupport::ProgramResult ctl(std::vector<std::string> arguments)
    {
        arguments.insert(arguments.end(), {"--root", typedRoot});
        return testsupport::runCtl(arguments, {.workingDirectory = home.path()});
    }

    // The pids the service was started with, in order.
    std::vector<std::string> starts(const std::string& id) const
    {
        return linesOf(readIfPresent(root / "services" / (id + ".mirvaloservice") / "bin/starts.log"));
    }

    // Waits until `list` shows `rows`; gives the last output.
    std::string listUntil(const std::function<std::string()>& rows)
    {
        std::string last;
        eventually([&] {
            last = ctl({"list"}).output;
            return last == rows();
        });
        return last;
    }

    TemporaryFolder home{"ctl-agent"};
    std::filesystem::path root = home / "root";
    const std::string typedRoot = "root/";
    std::unique_ptr<testsupport::RunningProgram> agent;
};

} // namespace

TEST_F(CtlWithAgent, StatusWithoutServicesIsTheHeaderAlone)
{
    startAgent({});
    const auto run = ctl({"status"});
    EXPECT_EQ(run.status, 0) << run.errors;
    EXPECT_EQ(run.output, "Mirvalo 1.1.0 — root/\n");
    EXPECT_EQ(run.errors, "");
    EXPECT_EQ(ctl({"list"}).output, "");
}

TEST_F(CtlWithAgent, ServiceCommandsDriveTheAgentsServices)
{
    startAgent({{"net.example.web", "1.2.0", {"uno", "dos", "tres"}}, {"net.example.db", "2.0.0", {}}});
    const auto running = [&](const std::string& id, const std::string& version) {
        const auto pids = starts(id);
        return id + "  running  v" + version + "  pid=" + (pids.empty() ? "?" : pids.back()) + "  restarts=0\n";
    };
    const auto both = [&] { return running("net.example.db", "2.0.0") + running("net.example.web", "1.2.0"); };
    EXPECT_EQ(listUntil(both), both());

    auto status = ctl({"status"});
    EXPECT_EQ(status.status, 0) << status.errors;
    EXPECT_EQ(status.output, "Mirvalo 1.1.0 — root/\n" + both());
    EXPECT_EQ(status.errors, "");

    auto logs = ctl({"logs", "net.example.web"});
    EXPECT_EQ(logs.status, 0) << logs.errors;
    EXPECT_EQ(logs.output, "[stdout] uno\n[stdout] dos\n[stdout] tres\n");
    EXPECT_EQ(ctl({"logs", "net.example.web", "--lines", "2"}).output, "[stdout] dos\n[stdout] tres\n");
    EXPECT_EQ(ctl({"logs", "net.example.db"}).output, "");

    // Following web from here on, across a stop and a start.
    testsupport::RunningProgram follow(MIRVALOCTL,
        {"logs", "net.example.web", "--follow", "--lines", "1", "--root", typedRoot}, testsupport::ctlEnvironment(),
        home.path());
    EXPECT_TRUE(eventually([&] { return follow.output() == "[stdout] tres\n"; })) << follow.output();

    auto stop = ctl({"stop", "net.example.web"});
    EXPECT_EQ(stop.status, 0) << stop.errors;
    EXPECT_EQ(stop.output, "stop completado: net.example.web\n");
    EXPECT_EQ(ctl({"list"}).output,
        running("net.example.db", "2.0.0") + "net.example.web  stopped  v1.2.0  pid=-  restarts=0\n");

    auto start = ctl({"start", "net.example.web"});
    EXPECT_EQ(start.status, 0) << start.errors;
    EXPECT_EQ(start.output, "start solicitado: net.example.web\n");
    EXPECT_TRUE(eventually([&] { return starts("net.example.web").size() == 2; }));
    EXPECT_EQ(listUntil(both), both());

    // The restarted service's lines reach the follower as they come.
    const std::string followed = "[stdout] tres\n[stdout] uno\n[stdout] dos\n[stdout] tres\n";
    EXPECT_TRUE(eventually([&] { return follow.output() == followed; })) << follow.output();

    // An id the agent does not know is answered {"ok": true}.
    EXPECT_EQ(ctl({"start", "net.example.nadie"}).output, "start solicitado: net.example.nadie\n");
    EXPECT_EQ(ctl({"stop", "net.example.nadie"}).output, "stop completado: net.example.nadie\n");

    // The agent's orderly stop ends the follower with status 0.
    agent->signal(SIGTERM);
    EXPECT_EQ(agent->waitForExit(), 0) << agent->errors();
    EXPECT_EQ(follow.waitForExit(), 0);
    EXPECT_EQ(follow.output(), followed);
    EXPECT_EQ(follow.errors(), "");
}

// The uninstall's preparation asks the very agent: its services stop and stay stopped, and the bootout (here a
// stand-in launchctl that sends SIGTERM, as the stop of the agent's unit does) ends it with its orderly stop.
TEST_F(CtlWithAgent, UninstallPrepareQuietsTheAgentBeforeItsJobGoesDown)
{
    startAgent({{"net.example.web", "1.2.0", {}}});
    ASSERT_TRUE(eventually([&] { return starts("net.example.web").size() == 1; }));
    const std::filesystem::path launch = home / "launch";
    testsupport::writeFile(launch / "launchctl",
        "#!/bin/sh\n[ \"$1\" = bootout ] && kill -TERM \"$(cat '" + (root / "run/agentd.pid").string() + "')\"\n");
    std::filesystem::permissions(launch / "launchctl", std::filesystem::perms::owner_all);
    Environment environment = testsupport::ctlEnvironment();
    environment["MIRVALO_LAUNCH_FAKE_DIR"] = launch.string();

    const auto run = testsupport::runProgram(MIRVALOCTL, {"uninstall", "--prepare", "--root", typedRoot}, environment,
        {.workingDirectory = home.path()});
    EXPECT_EQ(run.status, 0) << run.errors;
    EXPECT_EQ(linesOf(run.output),
        (std::vector<std::string>{"· servicios parados y dispositivo desenrolado (local)", "· LaunchAgent desmontado",
            "→ resta mover Mirvalo.app a la Papelera (o el desinstalador del pkg lo hace)"}));
    EXPECT_EQ(agent->waitForExit(), 0) << agent->errors();
    EXPECT_EQ(starts("net.example.web").size(), 1u);
    // Stopped by the preparation, before the signal came.
    const std::string log = agent->errors();
    EXPECT_LT(log.find("net.example.web detenido (exit 0)"), log.find("señal recibida — parada ordenada")) << log;
}
