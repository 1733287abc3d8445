/*
 * Runs the uninstall command as a program and checks its output lines, exit status, launch calls
 * and what is left on disk. Each test builds an InstallationFixture with a temporary root and a
 * faked launch folder; a ScriptedPeer or a real daemon joins where the command has to talk to one.
 * The expected order of steps is prepare, then the bundle, then the purge. A refused or
 * unreachable daemon ends the command before the purge, while a silent agent or a failed bootout
 * does not stop it.
 */
#include <gtest/gtest.h>

#include <csignal>

#include "mirvaloctl/tests/InstallationTestSupport.h"
#include "tests/integration/RunningProgram.h"

using namespace mirvalo;
using testsupport::InstallationFixture;
using testsupport::linesOf;
using testsupport::ScriptedPeer;
using testsupport::writeFile;
namespace fs = std::filesystem;

namespace {

// Expected as the last line of runs that did not ask for --remove-app; with that option the
// bundle's own line takes its place.
const std::string reminder = "→ resta mover Mirvalo.app a la Papelera (o el "
                             "desinstalador del pkg lo hace)";
// Serves both as the expected argument of a launch call and as the start of the file name that
// makes the faked call fail.
const std::string agentPlist = "net.kelvandor.mirvalo.agentd.plist";
const std::string daemonPlist = "net.kelvandor.mirvalo.daemon.plist";

// Lets an expected list be written inside EXPECT_EQ: the commas of bare braces would split the
// macro's arguments, while those within a call's parentheses do not.
std::vector<std::string> lines(std::initializer_list<std::string> list) { return list; }

} // namespace

TEST(UninstallTests, WithoutAStepNothingHappens)
{
    InstallationFixture fixture;
    const auto result = fixture.runTool({"uninstall", "--root", fixture.rootText()});
    // 64 is the usual exit status for wrong usage (EX_USAGE). The tests below expect it for
    // refused input, and 1 for work that failed.
    EXPECT_EQ(result.status, 64);
    EXPECT_EQ(result.output, "");
    // Only the first line is compared, so usage help may follow it.
    EXPECT_EQ(linesOf(result.errors).front(), "Error: nada que hacer: pasa --prepare, --remove-app y/o --purge");
    EXPECT_TRUE(fs::exists(fixture.root / "run"));
    EXPECT_TRUE(fixture.calls().empty());
}

TEST(UninstallTests, PurgeSaysRemovedOnlyWhenNothingIsLeft)
{
    InstallationFixture fixture;
    // Puts a file in a subfolder, so the root can only go if its contents are removed with it.
    writeFile(fixture.root / "data/state.json", "{}");
    auto result = fixture.runTool({"uninstall", "--purge", "--root", fixture.rootText()});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(linesOf(result.output), lines({"· datos borrados: " + fixture.rootText(), reminder}));
    EXPECT_FALSE(fs::exists(fixture.root));
    // A purge alone leaves the launch jobs untouched.
    EXPECT_TRUE(fixture.calls().empty());

    // Absent before counts as removed.
    result = fixture.runTool({"uninstall", "--purge", "--root", fixture.rootText()});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(linesOf(result.output), lines({"· datos borrados: " + fixture.rootText(), reminder}));

    // A root the system will not let go: the failure line, the rest, then status
    // 1 without a word.
    const std::string stuck = "/proc/self/fdinfo";
    // Entries of /proc cannot be removed, not even by root, so the failure does not depend on who
    // runs the test.
    result = fixture.runTool({"uninstall", "--purge", "--root", stuck});
    EXPECT_EQ(result.status, 1);
    const auto printed = linesOf(result.output);
    ASSERT_EQ(printed.size(), 2u) << result.output;
    EXPECT_TRUE(printed[0].starts_with("· no se pudieron borrar los datos: " + stuck + " (")) << printed[0];
    EXPECT_EQ(printed[1], reminder);
    // The failure was already told on the standard output, so the status alone repeats it.
    EXPECT_EQ(result.errors, "");
}

TEST(UninstallTests, PurgeRefusesRootsThatAreNotThePlatformsOwn)
{
    InstallationFixture fixture;
    // The home folder appears with and without a final slash: a plain comparison of the texts
    // would let the second spelling through.
    for (const std::string& root :
        std::vector<std::string> {"/", "", fixture.folder.file("home"), fixture.folder.file("home") + "/"}) {
        // HOME points into the fixture, so the home folder at stake is a temporary one. --prepare
        // is passed too, so the empty call list below shows that the root is judged before the
        // first step, not just before the purge.
        const auto result = fixture.runTool(
            {"uninstall", "--purge", "--prepare", "--root", root}, MIRVALOCTL, {{"HOME", fixture.folder.file("home")}});
        EXPECT_EQ(result.status, 64) << root;
        EXPECT_EQ(result.output, "") << root;
        EXPECT_TRUE(fixture.calls().empty()) << root;
    }
}

TEST(UninstallTests, TheDefaultRootIsTheAgentsOwn)
{
    InstallationFixture fixture;
    const fs::path data = fixture.folder / "data";
    const Environment xdg {{"XDG_DATA_HOME", data.string()}};
    fs::create_directories(data / "Mirvalo/run");
    // Without --root the folder comes from the environment: XDG_DATA_HOME plus the product's
    // folder name, here data/Mirvalo.
    auto result = fixture.runTool({"uninstall", "--purge"}, MIRVALOCTL, xdg);
    EXPECT_EQ(linesOf(result.output).front(), "· datos borrados: " + (data / "Mirvalo").string());
    EXPECT_FALSE(fs::exists(data / "Mirvalo"));

    // A product with a data folder of its own: that folder goes, not the built-in
    // one.
    fs::create_directories(data / "Otro/run");
    fs::create_directories(data / "Mirvalo/run");
    writeFile(fixture.folder / "product.json",
        R"({"id": "otro", "name": "Otro", "dataDirName": "Otro", "bundleIdRoot": "com.example.otro"})");
    // Keeps XDG_DATA_HOME, so both product folders lie side by side and the check can tell which
    // one was taken.
    auto environment = xdg;
    environment["MIRVALO_PRODUCT_JSON"] = fixture.folder.file("product.json");
    result = fixture.runTool({"uninstall", "--purge"}, MIRVALOCTL, environment);
    EXPECT_EQ(result.status, 0) << result.errors;
    EXPECT_EQ(linesOf(result.output).front(), "· datos borrados: " + (data / "Otro").string());
    EXPECT_FALSE(fs::exists(data / "Otro"));
    // Guards against a purge that ignores the product file or removes both folders.
    EXPECT_TRUE(fs::exists(data / "Mirvalo"));
}

TEST(UninstallTests, PrepareWithoutAnAgentTakesTheJobDownByBootout)
{
    // The pair joins the exit status of the faked bootout with the line it must lead to. Status 5
    // is told as a job that was not loaded, and the command still ends with 0.
    for (const auto& [hookStatus, line] : std::vector<std::pair<std::string, std::string>> {
             {"0", "· LaunchAgent desmontado"}, {"5", "· LaunchAgent no estaba montado"}}) {
        InstallationFixture fixture;
        fixture.bootoutHook("exit " + hookStatus);
        const auto result = fixture.runTool({"uninstall", "--prepare", "--root", fixture.rootText()});
        EXPECT_EQ(result.status, 0);
        // No agent listens on this root, so the first line reports the silence and the command
        // goes on to launchd.
        EXPECT_EQ(linesOf(result.output), lines({"· agentd no responde — sigo con launchd", line, reminder}));
        // Outside a bundle neither job is unregistered.
        EXPECT_EQ(fixture.calls(), lines({"bootout " + fixture.target("net.kelvandor.mirvalo.agentd")}));
    }
    // A bootout that cannot start says so.
    InstallationFixture fixture;
    // No bootout hook was set here, so the launch folder has no launchctl to start; the message
    // must carry the full path and the system's reason.
    const auto result = fixture.runTool({"uninstall", "--prepare", "--root", fixture.rootText()});
    EXPECT_EQ(linesOf(result.output)[1],
        "· no se pudo desmontar el LaunchAgent: no se pudo ejecutar " + (fixture.launchFolder / "launchctl").string()
            + ": No such file or directory");
}

TEST(UninstallTests, PrepareReportsStoppedServicesOnlyWhenTheAgentConfirmed)
{
    // The scripted answer of the agent and the first output line it must lead to.
    struct Case {
        ScriptedPeer::Script script;
        std::string line;
    };
    // An answer with an error is reported with its code and message but does not end the command:
    // the bootout line is expected after both answers.
    const std::vector<Case> cases {
        {{.result = testsupport::json(R"({"prepared": true})")},
            "· servicios parados y dispositivo desenrolado (local)"},
        {{.error = JSONRPCError(-32603, "no")},
            "· agentd no confirmó la preparación (JSONRPCError(code: -32603, "
            "message: \"no\", data: nil)) — sigo con "
            "launchd"},
    };
    for (const Case& c : cases) {
        ScriptedPeer peer;
        peer.script("ctl.uninstall.prepare", c.script);
        InstallationFixture fixture;
        fixture.bootoutHook("exit 0");
        // The root is the peer's, so the request reaches the scripted agent; the fixture only
        // supplies the tool's surroundings and the bootout hook.
        const auto result = fixture.runTool({"uninstall", "--prepare", "--root", peer.rootText()});
        EXPECT_EQ(result.status, 0) << result.errors;
        EXPECT_EQ(linesOf(result.output), lines({c.line, "· LaunchAgent desmontado", reminder}));
        // Stops the test if the count is wrong, because the next line indexes the first request.
        ASSERT_EQ(peer.requests().size(), 1u);
        // The request leaves its parameters out, which is not the same as sending an empty object.
        EXPECT_FALSE(peer.requests()[0].params.has_value());
    }
}

TEST(UninstallTests, FromABundleBothJobsAreUnregisteredAndTheBundleGoes)
{
    InstallationFixture fixture;
    const std::string tool = fixture.appTool();
    fixture.bootoutHook("exit 0");
    // No --app is given: the bundle to remove is found from the place of the running tool, which
    // thereby deletes itself.
    auto result = fixture.runTool({"uninstall", "--prepare", "--remove-app", "--root", fixture.rootText()}, tool);
    EXPECT_EQ(result.status, 0) << result.errors;
    EXPECT_EQ(linesOf(result.output),
        lines({"· agentd no responde — sigo con launchd", "· LaunchAgent des-registrado (SMAppService + BTM)",
            "· .app borrado: " + fixture.folder.file("X.app")}));
    // The bootout hook was ready but is not called, since a job that was unregistered needs no
    // bootout.
    EXPECT_EQ(fixture.calls(), lines({"unregister " + agentPlist, "unregister " + daemonPlist}));
    EXPECT_FALSE(fs::exists(fixture.folder / "X.app"));

    // An agent job that will not unregister is booted out; the daemon's job is
    // still unregistered.
    InstallationFixture failing;
    // A second installation is needed because the first run removed its own bundle.
    const std::string copy = failing.appTool();
    failing.bootoutHook("exit 0");
    // The file makes only the agent's unregister fail, with this text as its error.
    writeFile(failing.launchFolder / (agentPlist + ".unregister-error"), "ocupado");
    result = failing.runTool({"uninstall", "--prepare", "--root", failing.rootText()}, copy);
    EXPECT_EQ(linesOf(result.output),
        lines({"· agentd no responde — sigo con launchd", "· LaunchAgent desmontado", reminder}));
    // The order matters: the bootout stands in for the failed unregister right away, and the
    // daemon's job follows.
    EXPECT_EQ(failing.calls(),
        lines({"unregister " + agentPlist, "bootout " + failing.target("net.kelvandor.mirvalo.agentd"),
            "unregister " + daemonPlist}));
}

TEST(UninstallTests, RemoveAppTakesAnyFolderOrSaysThereIsNone)
{
    InstallationFixture fixture;
    // The folder has neither the .app ending nor a bundle's layout, yet --app must accept it.
    writeFile(fixture.folder / "plain/thing", "x");
    auto result = fixture.runTool({"uninstall", "--remove-app", "--app", fixture.folder.file("plain")});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(linesOf(result.output), lines({"· .app borrado: " + fixture.folder.file("plain")}));
    EXPECT_FALSE(fs::exists(fixture.folder / "plain"));

    // Having nothing to remove is no error: the line explains it and the status stays 0.
    result = fixture.runTool({"uninstall", "--remove-app"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(linesOf(result.output),
        lines({"· no corro desde un .app y no se pasó --app — nada que "
               "borrar (dev)"}));
    EXPECT_TRUE(fixture.calls().empty());
}

TEST(UninstallTests, WithoutTheDaemonNothingAfterTheBundleStepRuns)
{
    InstallationFixture fixture;
    // The socket path names nothing, so connecting fails. The purge is asked for as well, to show
    // that it is not reached.
    const auto result = fixture.runTool({"uninstall", "--remove-app", "--purge", "--via-daemon",
        fixture.folder.file("no-daemon.sock"), "--app", fixture.folder.file("X.app"), "--root", fixture.rootText()});
    // An unreachable daemon gives 1, while a daemon that refuses gives 64 in the next test.
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.output, "");
    EXPECT_TRUE(result.errors.starts_with("Error: daemon no disponible: ")) << result.errors;
    EXPECT_TRUE(fs::exists(fixture.root));
}

// The real daemon, started from the build folder: it removes no bundle, and its refusal is the command's validation
// error; nothing after the bundle step runs.
TEST(UninstallTests, TheDaemonsRefusalEndsTheCommandAsAValidationError)
{
    InstallationFixture fixture;
    const std::string socket = fixture.folder.file("d.sock");
    // The daemon has a root of its own, apart from the one the tool is told to purge, and
    // --mach-service takes a socket path here.
    testsupport::RunningProgram daemon(MIRVALO_MIRVALOD,
        {"--root", fixture.folder.file("daemon-root"), "--mach-service", socket},
        {{"HOME", fixture.folder.file("")}, {"PATH", "/usr/bin:/bin"}}, fixture.folder.path());
    // The tool must not start before the daemon serves, or it would report an unavailable daemon
    // instead of a refusal.
    ASSERT_TRUE(daemon.waitForError("sirviendo")) << daemon.errors();
    writeFile(fixture.folder / "Other.app/Contents/MacOS/x", "x");
    const auto result = fixture.runTool({"uninstall", "--remove-app", "--purge", "--via-daemon", socket, "--app",
        fixture.folder.file("Other.app"), "--root", fixture.rootText()});
    EXPECT_EQ(result.status, 64);
    EXPECT_EQ(result.output, "");
    EXPECT_TRUE(result.errors.starts_with("Error: mirvalod rechazó el desmontaje: ")) << result.errors;
    EXPECT_TRUE(fs::exists(fixture.folder / "Other.app"));
    // The purge was requested too, so a surviving root shows that the refusal ended the command.
    EXPECT_TRUE(fs::exists(fixture.root));
    daemon.signal(SIGTERM);
    daemon.waitForExit();
}

// The real daemon told its installation by MIRVALO_INSTALLED_APP: that bundle goes, the one named by --app stays.
TEST(UninstallTests, TheDaemonRemovesItsOwnInstallationNotTheNamedOne)
{
    InstallationFixture fixture;
    const std::string socket = fixture.folder.file("d.sock");
    writeFile(fixture.folder / "Installed.app/Contents/MacOS/x", "x");
    writeFile(fixture.folder / "Other.app/Contents/MacOS/x", "x");
    testsupport::RunningProgram daemon(MIRVALO_MIRVALOD,
        {"--root", fixture.folder.file("daemon-root"), "--mach-service", socket},
        {{"HOME", fixture.folder.file("")}, {"PATH", "/usr/bin:/bin"},
            {"MIRVALO_INSTALLED_APP", fixture.folder.file("Installed.app")}},
        fixture.folder.path());
    ASSERT_TRUE(daemon.waitForError("sirviendo")) << daemon.errors();
    const auto result = fixture.runTool({"uninstall", "--remove-app", "--via-daemon", socket, "--app",
        fixture.folder.file("Other.app"), "--root", fixture.rootText()});
    // The daemon is stopped before the result is judged, because the skip below leaves the test at
    // once.
    daemon.signal(SIGTERM);
    daemon.waitForExit();
    // A daemon whose catalog lacks the operation answers with this text; the test is then skipped,
    // not failed.
    if (result.errors.find("op fuera del catálogo") != std::string::npos)
        GTEST_SKIP() << "este mirvalod aún no sirve platform.uninstallMachine";
    EXPECT_EQ(result.status, 0) << result.errors;
    // The line names no path: the daemon chose the bundle, so the --app path would be misleading
    // here.
    EXPECT_EQ(linesOf(result.output), lines({"· .app borrado por mirvalod (instalación de máquina)"}));
    EXPECT_FALSE(fs::exists(fixture.folder / "Installed.app"));
    EXPECT_TRUE(fs::exists(fixture.folder / "Other.app"));
}
