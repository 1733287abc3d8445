// The program itself on the test's display, as a user starts it: the daemon probe without a
// display, the first start outside development mode (the onboarding window, the flag, the
// agent's registration on the launch layer's fake), closing the last window, a click on the icon
// in a real tray host (trayer), development mode, and the registration's outcomes. Outside
// development mode the data root lies in the test's own XDG data folder, where a stand-in agent
// listens: its hello tells that the program is up.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "MirvaloKit/tests/KitLiveSupport.h"
#include "tests/integration/RunningProgram.h"
#include "tests/support/RunProgram.h"
#include "tests/support/TemporaryFolder.h"

using namespace mirvalo;
using testsupport::eventually;
using testsupport::readIfPresent;
using testsupport::TemporaryFolder;

namespace {

const std::string agentPlist = "net.kelvandor.mirvalo.agentd.plist";

// What the program takes from this test's environment: the display, the pinned rendering, the
// sanitizers' options, the locales.
Environment passedThrough()
{
    Environment environment;
    for (const auto& [name, value] : ProcessEnvironment::current()) {
        if (name == "DISPLAY" || name == "PATH" || name == "LOCPATH" || name.rfind("QT_", 0) == 0
            || name.find("SAN_OPTIONS") != std::string::npos)
            environment[name] = value;
    }
    return environment;
}

// The output of a program run to its end, or "" when it fails.
std::string outputOf(const std::vector<std::string>& arguments)
{
    const auto result = testsupport::runProgram("/usr/bin/env", arguments, passedThrough());
    return result.status == 0 ? result.output : "";
}

// The ids of the windows whose name is exactly `name` (only the mapped ones when asked).
std::vector<std::string> windowsNamed(const std::string& name, bool visibleOnly = true)
{
    std::vector<std::string> arguments = {"xdotool", "search"};
    if (visibleOnly) arguments.push_back("--onlyvisible");
    arguments.insert(arguments.end(), {"--name", "^" + name + "$"});
    std::istringstream lines(outputOf(arguments));
    std::vector<std::string> ids;
    for (std::string line; std::getline(lines, line);)
        if (!line.empty()) ids.push_back(line);
    return ids;
}

// "WxH" of a window, as xdotool gives its geometry.
std::string windowSize(const std::string& id)
{
    const std::string geometry = outputOf({"xdotool", "getwindowgeometry", id});
    const auto at = geometry.find("Geometry: ");
    return at == std::string::npos ? "" : geometry.substr(at + 10, geometry.find('\n', at) - at - 10);
}

class TheProgram : public ::testing::Test {
protected:
    TheProgram()
    {
        std::filesystem::create_directories(fake);
        std::filesystem::create_directories(home / "runtime");
        ::chmod((home / "runtime").c_str(), 0700);
        loop.start();
    }
    ~TheProgram() override
    {
        app.reset();
        tray.reset();
        agent.reset();
        loop.stop();
    }

    Environment environment(bool developmentMode = false, const std::string& root = "") const
    {
        Environment environment = passedThrough();
        environment["HOME"] = home.path().string();
        environment["XDG_CONFIG_HOME"] = (home / "config").string();
        environment["XDG_DATA_HOME"] = (home / "data").string();
        environment["XDG_RUNTIME_DIR"] = (home / "runtime").string();
        environment["MIRVALO_LAUNCH_FAKE_DIR"] = fake.string();
        if (developmentMode) environment["MIRVALO_ROOT"] = root;
        return environment;
    }

    std::filesystem::path dataRoot() const { return home / "data/Mirvalo"; }
    std::filesystem::path settingsFile() const { return home / "config/Mirvalo/Mirvalo.conf"; }

    // The stand-in agent on the program's data root outside development mode.
    void listenAtTheDataRoot() { agent = std::make_unique<kittest::StandInAgent>(loop, dataRoot()); }

    void startTrayHost()
    {
        tray = std::make_unique<testsupport::RunningProgram>("/usr/bin/trayer",
            std::vector<std::string>{"--edge", "top", "--align", "left", "--widthtype", "request", "--height", "32",
                "--SetDockType", "true", "--expand", "false"},
            passedThrough(), home.path());
        ASSERT_TRUE(eventually([] { return !outputOf({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}).empty()
                                           && !outputOf({"xdotool", "search", "--class", "trayer"}).empty(); }));
    }

    void start(const Environment& environment)
    {
        app = std::make_unique<testsupport::RunningProgram>(MIRVALO_APP, std::vector<std::string>{}, environment,
            home.path());
    }

    // Up: the stand-in agent has the program's hello.
    bool helloCame()
    {
        return eventually([&] { return !agent->hellos().empty() || ended(); }) && !agent->hellos().empty();
    }

    bool ended() { return app->waitForExit(std::chrono::milliseconds(0)).has_value(); }

    TemporaryFolder home;
    std::filesystem::path fake = home / "launch";
    EventLoop loop{1};
    std::unique_ptr<kittest::StandInAgent> agent;
    std::unique_ptr<testsupport::RunningProgram> tray;
    std::unique_ptr<testsupport::RunningProgram> app;
};

TEST_F(TheProgram, TheProbeNeedsNoDisplayAndPrintsItsFiveLines)
{
    // Development mode too: the probe comes first.
    const std::filesystem::path root = home / "root";
    agent = std::make_unique<kittest::StandInAgent>(loop, root);
    Environment environment = this->environment(true, root.string());
    environment.erase("DISPLAY");
    environment["MIRVALO_DAEMON_PROBE"] = "";
    const auto result = testsupport::runProgram(MIRVALO_APP, {}, environment);
    EXPECT_EQ(result.status, 0) << result.errors;
    EXPECT_EQ(result.output, "daemon plist: net.kelvandor.mirvalo.daemon.plist\nbundle: "
            + std::filesystem::path(MIRVALO_APP).parent_path().string()
            + "\nstatus inicial: notRegistered\nregister(): OK\nstatus final: enabled\n");
    EXPECT_EQ(readIfPresent(fake / "calls.log"), "register net.kelvandor.mirvalo.daemon.plist\n");
    EXPECT_TRUE(agent->hellos().empty());
    EXPECT_FALSE(std::filesystem::exists(settingsFile()));
}

TEST_F(TheProgram, TheFirstStartOpensTheOnboardingOnceAndClosingItLeavesTheProgramRunning)
{
    ASSERT_NO_FATAL_FAILURE(startTrayHost());
    listenAtTheDataRoot();
    start(environment());
    ASSERT_TRUE(eventually([] { return windowsNamed("Primeros pasos").size() == 1; })) << app->errors();
    EXPECT_NE(readIfPresent(settingsFile()).find("onboardingPresented=true"), std::string::npos);
    ASSERT_TRUE(helloCame()) << app->errors();
    EXPECT_EQ(readIfPresent(fake / "calls.log"), "register " + agentPlist + "\n");
    EXPECT_TRUE(app->waitForError("agentd registrado en launchd")) << app->errors();
    EXPECT_EQ(readIfPresent(fake / (agentPlist + ".status")), "1");

    // The last window closed as a window manager closes it: the program goes on, and its icon
    // in the tray host still drops the menu down.
    const std::string onboarding = windowsNamed("Primeros pasos").front();
    ASSERT_EQ(testsupport::runProgram(MIRVALO_SOURCE_DIR "/Mirvalo/tests/close-window.py", {onboarding},
                  passedThrough()).status, 0);
    ASSERT_TRUE(eventually([] { return windowsNamed("Primeros pasos").empty(); }));
    ASSERT_EQ(outputOf({"xdotool", "mousemove", "16", "16", "click", "1"}), "");
    ASSERT_TRUE(eventually([] { return windowsNamed("Mirvalo").size() == 1; })) << app->errors();
    EXPECT_EQ(windowSize(windowsNamed("Mirvalo").front()).rfind("320x", 0), 0U);
    EXPECT_FALSE(ended());
    EXPECT_EQ(app->errors().find("no hay bandeja del sistema"), std::string::npos);
    app.reset();

    // A second start opens nothing by itself.
    agent.reset();
    listenAtTheDataRoot();
    start(environment());
    ASSERT_TRUE(helloCame()) << app->errors();
    EXPECT_TRUE(windowsNamed("Primeros pasos", false).empty());
}

TEST_F(TheProgram, DevelopmentModeOpensNothingAndRegistersNothing)
{
    for (const std::string& value : {std::string(), (home / "root").string()}) {
        SCOPED_TRACE("MIRVALO_ROOT=" + value);
        start(environment(true, value));
        // No tray host on this display: a warning, and the menu in an ordinary window.
        ASSERT_TRUE(app->waitForError("no hay bandeja del sistema: el menú de Mirvalo se muestra en una ventana"))
            << app->errors();
        ASSERT_TRUE(eventually([] { return windowsNamed("Mirvalo").size() == 1; })) << app->errors();
        EXPECT_EQ(windowSize(windowsNamed("Mirvalo").front()).rfind("320x", 0), 0U);
        EXPECT_TRUE(windowsNamed("Primeros pasos", false).empty());
        EXPECT_FALSE(std::filesystem::exists(fake / "calls.log"));
        EXPECT_FALSE(std::filesystem::exists(settingsFile()));
        EXPECT_FALSE(ended());
        app.reset();
    }
}

TEST_F(TheProgram, TheAgentsRegistrationFollowsItsStatus)
{
    struct Case {
        const char* name;
        std::string status;        // empty: no status file
        std::string registerError; // empty: the registration succeeds
        std::string calls;
        std::string line;          // empty: no registration line
    };
    const std::vector<Case> cases = {
        {"enabled", "1", "", "", ""},
        {"failing", "", "la unidad no se pudo escribir", "register " + agentPlist + "\n",
            "registro del agentd falló: la unidad no se pudo escribir"},
    };
    testsupport::writeFile(settingsFile(), "[General]\nonboardingPresented=true\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(fake);
        std::filesystem::create_directories(fake);
        if (!c.status.empty()) testsupport::writeFile(fake / (agentPlist + ".status"), c.status);
        if (!c.registerError.empty()) testsupport::writeFile(fake / (agentPlist + ".register-error"), c.registerError);
        agent.reset();
        listenAtTheDataRoot();
        start(environment());
        ASSERT_TRUE(helloCame()) << app->errors();
        if (!c.line.empty()) {
            EXPECT_TRUE(app->waitForError(c.line)) << app->errors();
        }
        EXPECT_EQ(readIfPresent(fake / "calls.log"), c.calls);
        EXPECT_EQ(app->errors().find("agentd"), c.line.empty() ? std::string::npos : app->errors().find("agentd"));
        app.reset();
    }
}

} // namespace
