// The tray item and its drop-down following the real agent in development mode on a temporary
// root with a test service that publishes a value and offers an action and a panel: the icon,
// its tooltip and the header's colour as the agent goes from down to running to a failed
// service, an action disabled while its service is stopped and its click reaching the service's
// tool, the uninstall refused by the agent, and the first-run rule.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <QLabel>
#include <QPushButton>
#include <QSettings>

#include "Mirvalo/QtUIExecutor.h"
#include "Mirvalo/TrayLabel.h"
#include "Mirvalo/tests/AppTestSupport.h"
#include "MirvaloProtocol/MirvaloJSON.h"
#include "mirvalo_agentd/tests/AgentBusClient.h"
#include "tests/integration/RunningProgram.h"
#include "tests/support/JSONText.h"
#include "tests/support/TemporaryFolder.h"

using namespace mirvalo;
using namespace mirvalo::apptest;
using testsupport::readIfPresent;
using testsupport::TemporaryFolder;

namespace {

constexpr const char* serviceId = "net.example.svc";
// The object name of the action's widget: service id, tool and title. It has to agree with the
// manifest below, or action() finds nothing.
constexpr const char* actionId = "action:net.example.svc/svc.clean:Limpiar";

// The mode "never" matters to the first test: a service that exits with an error is not started
// again, so its failed state lasts long enough to be seen. The bind name "temp" has to match the
// value published by the behaviour below.
const char* const manifest = R"({"id": "net.example.svc", "version": "1.0.0", "displayName": "Servicio",
    "executables": {"linux-x86_64": "bin/service"}, "restartPolicy": {"mode": "never"},
    "tools": [{"name": "svc.clean", "description": "Limpia", "inputSchema": {"type": "object"}}],
    "tray": {"section": [{"type": "status", "bind": "temp"}, {"type": "action", "title": "Limpiar", "tool": "svc.clean"},
        {"type": "panel", "title": "Ajustes", "panel": "settings"}]}})";

// Placed beside the service's executable as its script: it answers svc.clean with an empty result
// and publishes temp without waiting for a reply.
const char* const behaviour = R"({"tools": {"svc.clean": {"result": {}}},
    "requests": [{"method": "tray.update", "params": {"values": {"temp": 21}}, "notify": true}]})";

// Sets up the service's bundle and the tray, but leaves the agent to each test, so that the state
// without an agent can be checked first.
class TrayOnTheAgent : public ::testing::Test {
protected:
    TrayOnTheAgent()
    {
        ::setenv("MIRVALO_ROOT", root.c_str(), 1);
        testsupport::writeFile(bundle() / "manifest.json", manifest);
        testsupport::writeFile(bundle() / "bin/behaviour.json", behaviour);
        // copy_file creates no folders: bin exists by now because the behaviour file was written
        // into it.
        std::filesystem::copy_file(MIRVALO_TEST_SERVICE, bundle() / "bin/service");
        loop.start();
        // No agent is there yet. The model has to find it by itself once startAgent() has run.
        model->start(root.string());
        label = std::make_unique<TrayLabel>(model, ui, router, [this] { ++quits; });
        label->show();
    }
    // The order matters: the label goes before the model it shows, and both before the agent, so
    // that the agent's end is not played out on a live tray. The loop stops after the wait for the
    // agent.
    ~TrayOnTheAgent() override
    {
        label.reset();
        model->stop();
        settle();
        // Null when a test ended before starting an agent.
        if (agent) {
            agent->signal(SIGTERM);
            agent->waitForExit();
        }
        // A stand-in control tool that was started ends on its own: its folder outlives it.
        if (std::filesystem::exists(record / "started.json"))
            testsupport::eventually([&] { return std::filesystem::exists(record / "done.json"); });
        loop.stop();
        ::unsetenv("MIRVALO_ROOT");
    }

    std::filesystem::path bundle() const { return root / "services/net.example.svc.mirvaloservice"; }

    // Returns once the agent has announced on its error output that the platform is up, so ctl()
    // can be used straight after. A failure here ends this method and not the test, whose own
    // waits then fail and print the agent's errors.
    void startAgent(Environment extra = {})
    {
        Environment environment{{"HOME", home.path().string()}, {"PATH", "/usr/bin:/bin"}};
        environment.merge(extra);
        agent = std::make_unique<testsupport::RunningProgram>(MIRVALO_AGENTD,
            std::vector<std::string>{"--dev", "--root", root.string()}, environment, home.path());
        ASSERT_TRUE(agent->waitForError("[mirvalo_agentd] plataforma arriba")) << agent->errors();
    }

    // Uses a connection of its own on the agent's socket, apart from the model's. The tray
    // therefore learns of the stop or start from the agent, as it would if another program had
    // asked. The agent must be running.
    void ctl(const std::string& method)
    {
        testsupport::Client client(loop, root / "run/bus.sock", "mirvaloctl-t");
        client.result(method, MirvaloJSON::decode(R"({"id": "net.example.svc"})"));
    }

    QString tooltip() const { return label->icon()->toolTip(); }
    // The colour as text, to be compared with QColor::name().
    QString headerTint() const
    {
        return named(label->menuView(), "headerSymbol")->property("tint").toString();
    }
    // Looks the button up again on each call, so a test need not keep a pointer while the menu is
    // redrawn. Gives null until the section and the item exist, which is why the waits test it
    // before isEnabled().
    QPushButton* action() const
    {
        QWidget* section = label->menuView()->findChild<QWidget*>(QString("section|") + serviceId);
        QWidget* item = section ? section->findChild<QWidget*>(actionId) : nullptr;
        return item ? item->findChild<QPushButton*>("button") : nullptr;
    }
    // Empty until the section is drawn, so it can be polled from the start.
    std::string stateText() const
    {
        QWidget* section = label->menuView()->findChild<QWidget*>(QString("section|") + serviceId);
        auto* state = section ? section->findChild<QLabel*>("state") : nullptr;
        return state ? state->text().toStdString() : "";
    }

    // Declared first, so it is destroyed last: the paths below lie in it, and the agent works in
    // it.
    TemporaryFolder home;
    std::filesystem::path root = home / "root";
    std::filesystem::path record = home / "record";
    EventLoop loop{1};
    UIExecutor ui = QtUIExecutor::make();
    std::shared_ptr<PlatformStateModel> model = PlatformStateModel::make(ui);
    WindowRouter router{WindowRouter::Factories::placeholders()};
    // Made in the constructor's body and not here, because a member initialiser would run before
    // MIRVALO_ROOT is set.
    std::unique_ptr<TrayLabel> label;
    std::unique_ptr<testsupport::RunningProgram> agent;
    int quits = 0;
};

TEST_F(TrayOnTheAgent, TheIconFollowsTheAgentFromDownToRunningToAFailedServiceAndLooksAsDrawn)
{
    // No tray host on the test display: the menu has its own window.
    ASSERT_NE(label->dropDown(), nullptr);
    EXPECT_TRUE(label->dropDown()->isVisible());
    // Development mode: no onboarding window by itself.
    EXPECT_EQ(router.onboardingWindow(), nullptr);

    // The model was started on a root where nothing listens, so it reaches disconnected without
    // any help.
    ASSERT_TRUE(pumpUntil([&] { return model->connection().get() == Connection::disconnected; }));
    EXPECT_EQ(tooltip(), "Mirvalo — sin conexión con la plataforma");
    EXPECT_TRUE(label->image().red);
    EXPECT_EQ(headerTint(), TrayColours::red().name());

    startAgent();
    // This text needs the connection, a snapshot and a running service all at once, so the checks
    // below can follow without waiting again.
    ASSERT_TRUE(pumpUntil([&] { return stateText() == "corriendo"; })) << agent->errors();
    EXPECT_EQ(tooltip(), "Mirvalo — plataforma operativa");
    EXPECT_FALSE(label->image().red);
    EXPECT_EQ(headerTint(), TrayColours::green().name());
    // The value comes in a message of its own, possibly after the state; a picture taken earlier
    // could lack its row.
    ASSERT_TRUE(pumpUntil([&] { return label->menuView()->findChild<QWidget*>("status:temp") != nullptr; }));
    // The caption holds the platform's version, so it is masked along with the value; otherwise a
    // new version would call for a new reference.
    expectLooksLike(label->menuView(), "drop-down-agent-running", {"connectionCaption", "value"});

    ctl("ctl.stop");
    // Written between the stop and the start, so that the new process finds it: this time the
    // service leaves after 100 ms with code 3.
    testsupport::writeFile(bundle() / "bin/behaviour.json", R"({"exitAfterMs": 100, "exitCode": 3})");
    ctl("ctl.start");
    ASSERT_TRUE(pumpUntil([&] { return stateText() == "fallido"; })) << stateText();
    // A failed service turns the tray to attention, not to the red of a lost connection: the agent
    // is still reachable.
    EXPECT_EQ(tooltip(), "Mirvalo — un servicio requiere atención");
    EXPECT_EQ(label->image().symbol, TraySymbol::triangleFill);
    EXPECT_EQ(headerTint(), TrayColours::orange().name());
}

TEST_F(TrayOnTheAgent, AnActionWaitsForItsServiceAndItsClickReachesTheTool)
{
    startAgent();
    ASSERT_TRUE(pumpUntil([&] { return action() && action()->isEnabled(); })) << agent->errors();
    ctl("ctl.stop");
    ASSERT_TRUE(pumpUntil([&] { return stateText() == "detenido"; })) << stateText();
    // The button of a stopped service is disabled, not removed; the check below relies on that.
    ASSERT_NE(action(), nullptr);
    EXPECT_FALSE(action()->isEnabled());

    ctl("ctl.start");
    ASSERT_TRUE(pumpUntil([&] { return action() && action()->isEnabled(); }));
    action()->click();
    // Written beside the service's executable, so a line here shows that the click went through
    // the agent to the service itself.
    const std::filesystem::path calls = bundle() / "bin/tool-calls.log";
    ASSERT_TRUE(pumpUntil([&] { return !readIfPresent(calls).empty(); })) << agent->errors();
    // The manifest gives this action no arguments, and the tool receives an empty object instead
    // of nothing.
    EXPECT_NE(readIfPresent(calls).find(R"("args":{})"), std::string::npos) << readIfPresent(calls);
    EXPECT_NE(readIfPresent(calls).find(R"("svc.clean")"), std::string::npos) << readIfPresent(calls);
}

TEST_F(TrayOnTheAgent, AnUninstallFromNoInstallationShowsTheAgentsRefusal)
{
    startAgent();
    ASSERT_TRUE(pumpUntil([&] { return model->connection().get() == Connection::connected; }));
    auto warning = uninstallAndReadTheWarning(label->menuView());
    ASSERT_TRUE(warning->shown);
    EXPECT_EQ(warning->text, "No se pudo desinstalar");
    // The agent runs from no installed application: its refusal, word for word.
    EXPECT_EQ(warning->informativeText.rfind("la plataforma no corre desde una instalación (.app) — nada que desinstalar", 0),
        0U) << warning->informativeText;
    EXPECT_EQ(quits, 0);
}

TEST_F(TrayOnTheAgent, AnUninstallFromAnInstallationQuitsASecondAfterTheAnswer)
{
    // An installed application folder and a stand-in control tool, which the agent starts detached; the
    // stand-in asks the agent to prepare and then stops it.
    const std::filesystem::path installed = home / "Applications/Mirvalo.app";
    std::filesystem::create_directories(installed / "Contents/MacOS");
    std::filesystem::create_directories(record);
    startAgent({{"MIRVALO_INSTALLED_APP", installed.string()}, {"MIRVALO_CTL_PATH", MIRVALO_STANDIN_CTL},
        {"MIRVALO_STANDIN_RECORD", record.string()}});
    ASSERT_TRUE(pumpUntil([&] { return model->connection().get() == Connection::connected; }));
    // Has to be set up before the click: the question is modal, and click() does not return until
    // it has been answered.
    auto confirm = answerNextAlert("Desinstalar Mirvalo");
    named<QPushButton>(label->menuView(), "uninstallButton")->click();
    ASSERT_TRUE(confirm->shown);
    // Taken after the click has returned. The quit comes a second after the agent's answer, so at
    // least 1000 ms must pass from here.
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(pumpUntil([&] { return quits == 1; })) << agent->errors();
    EXPECT_GE(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(1000));
    EXPECT_TRUE(std::filesystem::exists(record / "started.json")) << agent->errors();
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr) << "ningún aviso";
}

TEST(FirstRun, TheOnboardingOpensOnceOutsideDevelopmentModeAndTheFlagComesFirst)
{
    // QSettings outlives the process, so a flag left by an earlier run would hide the window. It
    // is removed again at the end.
    QSettings().remove(TrayLabel::onboardingPresentedKey);
    const Logger logger("net.kelvandor.mirvalo.app", "test");
    // The presence of the variable decides, not its value: an empty MIRVALO_ROOT also counts as
    // development mode.
    for (const Environment& development : {Environment{{"MIRVALO_ROOT", ""}}, Environment{{"MIRVALO_ROOT", "/x"}}}) {
        WindowRouter router(WindowRouter::Factories::placeholders());
        TrayLabel::presentOnboardingOnFirstRun(router, development, logger);
        EXPECT_EQ(router.onboardingWindow(), nullptr);
        // The flag stays unset, so a later start outside development mode still shows the window.
        EXPECT_FALSE(QSettings().contains(TrayLabel::onboardingPresentedKey));
    }
    bool flagSetFirst = false;
    WindowRouter::Factories factories = WindowRouter::Factories::placeholders();
    // The initialiser copies the earlier factory before the assignment replaces it; a reference
    // would make the new one call itself.
    factories.onboarding = [&, make = factories.onboarding] {
        // Read while the window is being made, which is the one moment that tells whether the flag
        // was set before it.
        flagSetFirst = QSettings().value(TrayLabel::onboardingPresentedKey).toBool();
        return make();
    };
    WindowRouter router(factories);
    TrayLabel::presentOnboardingOnFirstRun(router, {}, logger);
    ASSERT_NE(router.onboardingWindow(), nullptr);
    EXPECT_TRUE(flagSetFirst);
    router.onboardingWindow()->close();
    // The router lets go of a closed window a little later. Without this wait the last check could
    // find the first window still there.
    ASSERT_TRUE(pumpUntil([&] { return router.onboardingWindow() == nullptr; }));
    // A second start: nothing.
    TrayLabel::presentOnboardingOnFirstRun(router, {}, logger);
    EXPECT_EQ(router.onboardingWindow(), nullptr);
    QSettings().remove(TrayLabel::onboardingPresentedKey);
}

} // namespace

namespace {

// The README's screenshot (scripts/screenshots.sh): the drop-down with the real agent and the
// example service, drawn as the application shows it. Run only by that script.
TEST(Screenshot, DISABLED_TheDropDownWithTheExampleService)
{
    const char* target = std::getenv("MIRVALO_SCREENSHOT");
    const char* example = std::getenv("MIRVALO_EXAMPLE_BUNDLE");
    ASSERT_TRUE(target && example) << "MIRVALO_SCREENSHOT y MIRVALO_EXAMPLE_BUNDLE";
    TemporaryFolder home;
    const std::filesystem::path root = home / "root";
    std::filesystem::create_directories(root / "services");
    // The bundle keeps its folder name under services, where the agent looks for it.
    std::filesystem::copy(example, root / "services" / std::filesystem::path(example).filename(),
        std::filesystem::copy_options::recursive);
    testsupport::RunningProgram agent(MIRVALO_AGENTD, {"--dev", "--root", root.string()},
        Environment{{"HOME", home.path().string()}, {"PATH", "/usr/bin:/bin"}}, home.path());
    ASSERT_TRUE(agent.waitForError("[mirvalo_agentd] plataforma arriba")) << agent.errors();

    UIExecutor ui = QtUIExecutor::make();
    auto model = PlatformStateModel::make(ui);
    model->start(root.string());
    WindowRouter router(WindowRouter::Factories::placeholders());
    {
        TrayMenuView menu(model, ui, {[] {}, [] {}, [](const PanelTarget&) {}, [] {}, [] {}});
        menu.show();
        // Waits for the value, a button and the connection together, so the picture is not taken
        // of a half-filled menu.
        ASSERT_TRUE(pumpUntil([&] {
            auto* value = menu.findChild<QLabel*>("value");
            return value && value->isVisible() && menu.findChild<QPushButton*>("button") != nullptr
                && model->connection().get() == Connection::connected;
        })) << agent.errors();
        ASSERT_TRUE(menu.grab().save(target));
    }
    // The menu has already gone at the end of the block above; the model stops next, and the agent
    // last.
    model->stop();
    settle();
    agent.signal(SIGTERM);
    agent.waitForExit();
}

} // namespace
