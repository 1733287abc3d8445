// The platform uninstall inside the agent: the route tables, the control tool's command line, what is refused before
// anything starts, the tool's error mapping, and "ctl.uninstall.prepare" on a real bus with recorded steps.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "MirvaloBus/BusClient.h"
#include "MirvaloBus/BusServer.h"
#include "MirvaloPlatform/ApplicationPaths.h"
#include "MirvaloPlatform/SystemError.h"
#include "MirvaloRuntime/EventLoop.h"
#include "MirvaloRuntime/OneShot.h"
#include "MirvaloXPC/tests/daemon/StandInDaemon.h"
#include "mirvalo_agentd/updates/PlatformUninstaller.h"
#include "tests/support/BusBinding.h"
#include "tests/support/Eventually.h"
#include "tests/support/JSONText.h"
#include "tests/support/LoopFixture.h"
#include "tests/support/TemporaryFolder.h"

using namespace mirvalo;
using namespace mirvalo::testsupport;
using namespace std::chrono_literals;

namespace fs = std::filesystem;

namespace {

using Lines = std::vector<std::string>;
using Route = PlatformUninstaller::UninstallRoute;
using UninstallError = PlatformUninstaller::PlatformUninstallError;

// Expected text for an owner of uid 0. It serves twice: bare, as the capability error, and wrapped
// by refusal() as the message of the refused route. The uid is part of the text, so a row with
// another owner has to spell out its own.
const std::string ownedByRoot = "la app instalada pertenece a uid 0 (instalación de máquina, pkg/MDM): el desmontaje "
                                "user-space no puede borrarla — requiere mirvalod";
const std::string parentLocked = "sin permiso de escritura en el directorio de la app instalada";

// Builds the full refusal out of a capability error: a fixed prefix, the reason, then the hint
// about the daemon. The same hint is expected when no daemon service is configured, so its wording
// does not prove that a probe took place.
std::string refusal(const std::string& why)
{
    return "desmontaje de máquina: " + why
        + "; mirvalod no responde — registrar el daemon o correr el desinstalador generado (sudo uninstall-mirvalo.sh)";
}

TEST(UninstallRouteTables, CapabilityThenRoute)
{
    // Owner and parent are judged apart: {0, 501, true} fails although the parent is writable, and
    // {501, 501, false} fails although the owner matches. An euid of 0 passes even with an
    // unwritable parent. The owner 4294967295 is the largest 32-bit value and must be printed
    // unsigned; a signed conversion would show -1.
    const struct {
        std::uint32_t owner, euid;
        bool parentWritable;
        std::optional<std::string> capability;
    } capabilities[] = {
        {501, 0, false, std::nullopt},   // root removes anything
        {501, 501, true, std::nullopt},  // the owner, with a writable parent
        {501, 501, false, parentLocked}, // the owner, parent not writable
        {0, 501, true, ownedByRoot},     // a machine installation
        {4294967295u, 501, true,
            "la app instalada pertenece a uid 4294967295 (instalación de máquina, pkg/MDM): el desmontaje user-space "
            "no puede borrarla — requiere mirvalod"},
    };
    for (const auto& c : capabilities) {
        EXPECT_EQ(PlatformUninstaller::uninstallCapabilityError(c.owner, c.euid, c.parentWritable), c.capability)
            << c.owner << " " << c.euid << " " << c.parentWritable;
    }

    // Without a capability error the second argument, whether the daemon answers, makes no
    // difference. It decides only once there is an error: true gives the daemon route, false a
    // refusal that carries the reason.
    EXPECT_EQ(PlatformUninstaller::uninstallRoute(std::nullopt, false), Route::userSpace());
    EXPECT_EQ(PlatformUninstaller::uninstallRoute(std::nullopt, true), Route::userSpace());
    EXPECT_EQ(PlatformUninstaller::uninstallRoute(parentLocked, true), Route::daemon());
    EXPECT_EQ(PlatformUninstaller::uninstallRoute(ownedByRoot, false), Route::refused(refusal(ownedByRoot)));
    // The message takes part in the comparison of routes. If only the kind were compared, the
    // refusal check above would pass with a wrong text.
    EXPECT_NE(Route::refused("a"), Route::refused("b"));
}

// An uninstaller over a temporary "Mirvalo.app" and data root, with the host's answers and the launches recorded.
class Uninstall : public ::testing::Test {
protected:
    // The application, the data root and the tool are real files because the uninstaller's checks
    // look at the disk. The script's content does not matter to the tests that record launches;
    // that it is a file with execute permission does.
    Uninstall()
    {
        fs::create_directories(app);
        fs::create_directories(root);
        writeFile(ctl, "#!/bin/sh\n");
        fs::permissions(ctl, fs::perms::owner_all);
        // The sink writes under the same mutex that notices() takes, so a line can arrive from the
        // loop's thread while a test reads.
        logger.setSink([this](std::string_view line) {
            std::lock_guard lock(mutex);
            logLines.emplace_back(line);
        });
    }

    // Builds a new uninstaller from the fixture's present state, so a test changes fields and
    // calls again. The root and the environment are handed over here, while owner, euid,
    // parentWritable and daemonAnswers are read by the lambdas at the time they run. Those lambdas
    // hold this, so the result must not outlive the fixture.
    PlatformUninstaller uninstaller(std::optional<std::string> daemonService = "net.example.daemon")
    {
        PlatformUninstaller::Host host{
            .capability = [this](const fs::path& path) {
                // symlink_status does not follow links, so a link counts as present even if its
                // target is gone. A path that is not there fails with ENOENT instead of getting
                // the fixture's made-up owner.
                if (!fs::exists(fs::symlink_status(path))) throw SystemError(ENOENT, "no se pudieron leer", path);
                writableAsked.push_back(path.parent_path().string());
                return PlatformUpdater::SwapCapability{owner, euid, parentWritable};
            },
            .runningBundle = [this] { return runningBundle; },
            .launch = [this](const DetachedLaunchRequest& request) {
                // Throws before anything is recorded, so a failed start leaves launches empty.
                if (launchFailure) throw DetachedLaunchError(*launchFailure);
                // launches grows with each start, while launched and launchedEnvironment keep only
                // the latest one.
                launches.push_back(request.executable);
                launched = request.arguments;
                launchedEnvironment = request.environment;
            }};
        return PlatformUninstaller(PlatformUninstaller::Parts{.rootURL = root,
            .logger = logger,
            .daemonMachService = std::move(daemonService),
            .agentLabel = "mirvalo-agentd.service",
            .daemonProbe = [this](const std::string& service) {
                // Recorded before the answer, so a probe that gets no for an answer still shows up
                // as asked.
                probed.push_back(service);
                return daemonAnswers;
            },
            .environment = environment,
            .host = std::move(host)});
    }

    // The reply as text, or the error's description.
    std::string launch(std::optional<std::string> daemonService = "net.example.daemon")
    {
        // Catching the base Error turns the uninstaller's own refusals and a DetachedLaunchError
        // alike into text, so a test compares success and failure as one string. An exception
        // outside that family escapes and fails the test.
        try {
            return text(uninstaller(std::move(daemonService)).launchDetachedUninstall());
        } catch (const Error& error) {
            return error.description();
        }
    }

    std::vector<std::string> notices()
    {
        std::lock_guard lock(mutex);
        std::vector<std::string> found;
        // Cuts off what stands before the level. Searching with a space on both sides avoids a
        // match inside a longer word, and the + 1 drops the leading space, so a result begins with
        // "notice".
        for (const std::string& line : logLines)
            if (line.find(" notice ") != std::string::npos) found.push_back(line.substr(line.find(" notice ") + 1));
        return found;
    }

    // Members are initialised in the order they are declared: app, root and ctl are built from
    // folder, and environment from app and ctl. Moving folder below them would use it before it
    // exists.
    TemporaryFolder folder{"uninstall"};
    fs::path app = folder / "Applications/Mirvalo.app";
    fs::path root = folder / "data/Mirvalo";
    fs::path ctl = folder / "bin/mirvaloctl";
    // Both variables are set from the start, so nothing is looked up beside the test program by
    // default. Tests erase a key to reach the fallback behind it.
    Environment environment{{"MIRVALO_INSTALLED_APP", app.string()}, {"MIRVALO_CTL_PATH", ctl.string()}};
    Logger logger{"net.kelvandor.mirvalo.agentd", "mirvalo_agentd"};
    std::mutex mutex;
    std::vector<std::string> logLines;

    // Owner and euid match and the parent is writable, so an untouched fixture takes the
    // user-space route. A test changes just the value that should close that route.
    std::uint32_t owner = 501, euid = 501;
    bool parentWritable = true;
    bool daemonAnswers = false;
    std::optional<fs::path> runningBundle;
    std::optional<std::string> launchFailure;
    Environment launchedEnvironment;
    std::vector<std::string> writableAsked, probed, launches;
    std::vector<std::string> launched;
};

TEST_F(Uninstall, UserSpaceGetsNineArgumentsAndNeverProbes)
{
    // The order counts as well as the content. The application path sits at index 4, which a later
    // test reads with launched.at(4).
    const Lines expected{"uninstall", "--prepare", "--remove-app", "--app", app.string(), "--root", root.string(),
        "--label", "mirvalo-agentd.service"};
    for (std::uint32_t user : {501u, 0u}) { // the owner with a writable parent; root, whoever owns it
        euid = user;
        owner = 501;
        // launches accumulates, so without this the second round would compare two entries with
        // one.
        launches.clear();
        EXPECT_EQ(launch(), R"({"dataPreserved":true,"route":"user-space","uninstalling":true})");
        EXPECT_EQ(launches, Lines{ctl.string()});
        EXPECT_EQ(launched, expected);
        EXPECT_EQ(launchedEnvironment, environment);
    }
    // Two rounds, one capability question each, and both about the folder that holds the
    // application: removing a directory entry needs write permission there.
    EXPECT_EQ(writableAsked, Lines(2, app.parent_path().string()));
    EXPECT_TRUE(probed.empty());
    // The log names the route by its case, the reply as the caller reads it.
    EXPECT_EQ(notices(),
        Lines(2, "notice net.kelvandor.mirvalo.agentd: app=" + app.string()
                     + " route=userSpace [mirvalo_agentd] desinstalación lanzada — mirvaloctl desmonta la plataforma"));
}

TEST_F(Uninstall, TheDaemonRouteAddsItsServiceAndARefusalStartsNothing)
{
    // Each row has a capability error, either a foreign owner or a locked parent, so user space is
    // closed throughout and the outcome rests on the service and the daemon's answer. The last row
    // has a daemon that would answer, yet expects no probe because no service is named.
    const struct {
        std::uint32_t owner;
        bool parentWritable;
        bool daemonAnswers;
        std::optional<std::string> service;
        std::string outcome;
        Lines probes;
    } cases[] = {
        {0, true, true, "net.example.daemon", R"({"dataPreserved":true,"route":"daemon","uninstalling":true})",
            {"net.example.daemon"}},
        {501, false, true, "net.example.daemon", R"({"dataPreserved":true,"route":"daemon","uninstalling":true})",
            {"net.example.daemon"}},
        {0, true, false, "net.example.daemon", refusal(ownedByRoot), {"net.example.daemon"}},
        {501, false, false, "net.example.daemon", refusal(parentLocked), {"net.example.daemon"}},
        // Without a daemon service there is nobody to ask.
        {0, true, true, std::nullopt, refusal(ownedByRoot), {}},
    };
    for (const auto& c : cases) {
        owner = c.owner;
        parentWritable = c.parentWritable;
        daemonAnswers = c.daemonAnswers;
        // The records are emptied for each row. Arguments left over from an earlier daemon launch
        // could otherwise pass for those of the present row.
        probed.clear();
        launches.clear();
        launched.clear();
        EXPECT_EQ(launch(c.service), c.outcome) << c.owner;
        EXPECT_EQ(probed, c.probes);
        // Both conditions are needed for a launch. The daemon route keeps the nine user-space
        // arguments unchanged and appends "--via-daemon" and the service after them.
        if (c.daemonAnswers && c.service) {
            EXPECT_EQ(launched, (Lines{"uninstall", "--prepare", "--remove-app", "--app", app.string(), "--root",
                                    root.string(), "--label", "mirvalo-agentd.service", "--via-daemon",
                                    "net.example.daemon"}));
        } else {
            EXPECT_TRUE(launches.empty());
        }
    }
    // Five rows, of which the first two launch: one notice per launch and none for the three
    // refusals.
    ASSERT_EQ(notices().size(), 2u);
    EXPECT_NE(notices()[0].find("route=daemon"), std::string::npos);
}

TEST_F(Uninstall, TheConfiguredApplicationWinsOverTheBundleItRunsFrom)
{
    const fs::path other = folder / "other/Mirvalo.app";
    fs::create_directories(other);
    // The running bundle is a second real folder that would be accepted as well, so the path at
    // index 4 shows which source was used.
    runningBundle = other;
    EXPECT_EQ(launch(), R"({"dataPreserved":true,"route":"user-space","uninstalling":true})");
    EXPECT_EQ(launched.at(4), app.string());

    // With the variable gone the same call falls back to the running bundle.
    environment.erase("MIRVALO_INSTALLED_APP");
    EXPECT_EQ(launch(), R"({"dataPreserved":true,"route":"user-space","uninstalling":true})");
    EXPECT_EQ(launched.at(4), other.string());
}

TEST_F(Uninstall, WithoutAnInstallationItSaysWhatRuns)
{
    environment.erase("MIRVALO_INSTALLED_APP");
    // runningBundle is unset in this test, so neither source names an application. The message
    // then reports the real executable and argv0, which are computed here because they depend on
    // where the test program lies.
    const std::string executable = ApplicationPaths::runningExecutable().value().string();
    EXPECT_EQ(launch(), "la plataforma no corre desde una instalación (.app) — nada que desinstalar (ejecutable: "
            + executable + "; argv0: " + ProcessEnvironment::firstArgument() + ")");
    // Built directly, since a running test has both values: a missing executable is shown as "nil"
    // and an empty argv0 as "?".
    EXPECT_EQ(UninstallError::noInstallation(std::nullopt, "").description(),
        "la plataforma no corre desde una instalación (.app) — nada que desinstalar (ejecutable: nil; argv0: ?)");
    EXPECT_TRUE(launches.empty());
}

// Whatever --app names is removed whole: only a real ".app" folder that leaves the data root alone is handed on.
TEST_F(Uninstall, OnlyARealApplicationFolderApartFromTheRootIsHandedOn)
{
    // A real folder, so the missing ".app" ending is its one defect.
    const fs::path plain = folder / "Applications/Mirvalo";
    fs::create_directories(plain);
    // The name ends in ".app" and the target is a good application, so following the link would
    // accept it. The refusal has to come from looking at the link itself.
    const fs::path link = folder / "Applications/Link.app";
    fs::create_directory_symlink(app, link);
    const fs::path file = folder / "Applications/File.app";
    writeFile(file, "x");
    const fs::path holding = folder / "Holding.app";
    fs::create_directories(holding / "Contents");
    // "into" resolves to Holding.app/Contents, so "into/data" lies inside the application although
    // its text does not begin with that path. A comparison of plain strings would miss it.
    fs::create_directory_symlink(holding / "Contents", folder / "into");

    // The data roots below Holding.app are never created, so containment has to be judged for a
    // path whose last part does not exist. A root equal to the application counts as contained
    // too.
    const struct {
        std::string app;
        fs::path root;
        std::string outcome;
    } cases[] = {
        {plain.string(), root, "la app instalada no se llama *.app: " + plain.string()},
        {link.string(), root, "la app instalada es un enlace, no se sigue: " + link.string()},
        {file.string(), root, "la app instalada no es una carpeta: " + file.string()},
        {(folder / "Gone.app").string(), root, "la app instalada no es una carpeta: " + (folder / "Gone.app").string()},
        {"Mirvalo.app", root, "la app instalada no es una ruta absoluta: Mirvalo.app"},
        {"", root, "la app instalada no es una ruta absoluta: "},
        {holding.string(), holding / "Contents/data",
            "la app instalada contiene la raíz de datos " + (holding / "Contents/data").string() + ": "
                + holding.string()},
        {holding.string(), holding,
            "la app instalada contiene la raíz de datos " + holding.string() + ": " + holding.string()},
        // A root reached through a link into the application is still inside it.
        {holding.string(), folder / "into/data",
            "la app instalada contiene la raíz de datos " + (folder / "into/data").string() + ": " + holding.string()},
    };
    owner = 0; // a refusal comes before any probe
    // With a root owner and a daemon that answers, a path that slipped through the checks would be
    // probed and launched, and the empty records expected at the end would show it.
    daemonAnswers = true;
    for (const auto& c : cases) {
        environment["MIRVALO_INSTALLED_APP"] = c.app;
        root = c.root;
        EXPECT_EQ(launch(), c.outcome) << c.app;
        // launch() reduces the error to text. The kind can be read only from the exception itself,
        // so the call is repeated without that wrapper.
        try {
            uninstaller().launchDetachedUninstall();
        } catch (const UninstallError& error) {
            EXPECT_EQ(error.kind(), UninstallError::Kind::rejected);
        }
    }
    EXPECT_TRUE(launches.empty());
    EXPECT_TRUE(probed.empty());
    EXPECT_TRUE(notices().empty());
}

TEST_F(Uninstall, TheControlToolMustBeAnExecutableFile)
{
    const fs::path notExecutable = folder / "bin/plain";
    writeFile(notExecutable, "#!/bin/sh\n");
    fs::permissions(notExecutable, fs::perms::owner_read | fs::perms::owner_write);
    // Three ways to fail: a file without execute permission, a path that does not exist, and a
    // folder. A folder's execute bit means it may be searched, so testing that bit alone would
    // accept the last one.
    for (const fs::path& path : {notExecutable, folder / "bin/absent", folder / "bin"}) {
        environment["MIRVALO_CTL_PATH"] = path.string();
        EXPECT_EQ(launch(), "no hay mirvaloctl ejecutable en " + path.string());
    }
    EXPECT_TRUE(launches.empty());

    // Unset: beside the running program.
    environment.erase("MIRVALO_CTL_PATH");
    EXPECT_EQ(PlatformUninstaller::ctlURL(environment),
        ApplicationPaths::runningExecutable().value().parent_path() / "mirvaloctl");
}

TEST_F(Uninstall, AStartThatFailsIsPassedOnWithoutANotice)
{
    launchFailure = "no arrancó";
    // The launcher's text arrives unchanged, with no wording of the uninstaller around it. The
    // notice belongs after a start that worked, otherwise the log would claim an uninstall that
    // never began.
    EXPECT_EQ(launch(), "no arrancó");
    EXPECT_TRUE(notices().empty());
}

// The real start: a control tool that cannot run is a failure, not an uninstall under way.
TEST_F(Uninstall, TheSystemStartReportsAProgramThatCannotRun)
{
    // The file has execute permission, so checking the mode finds nothing wrong. The failure
    // appears when the system tries to run it and cannot find the interpreter, and it must come
    // back to the caller.
    writeFile(ctl, "#!/nonexistent/interpreter\n");
    fs::permissions(ctl, fs::perms::owner_all);
    environment.erase("INVOCATION_ID"); // the plain route
    // A default-made Host carries the real functions, whereas uninstaller() replaces them with
    // recorders.
    PlatformUninstaller::Host host{};
    EXPECT_THROW(host.launch(DetachedLaunchRequest{.executable = ctl.string(), .arguments = {"uninstall"},
                     .environment = environment}),
        DetachedLaunchError);
}

// The route through the seam for owner, euid and parent, with the default probe against the stand-in daemon.
TEST_F(Uninstall, TheRouteAsksTheStandInDaemonOnlyWhenUserSpaceCannot)
{
    // The path of a Unix socket has a small fixed limit, and a folder directly under /tmp keeps it
    // short.
    TemporaryFolder socketFolder{"uninstall-daemon", "/tmp"};
    StandInDaemon daemon{socketFolder / "daemon.sock"};
    // Shows a route as one string: "refused: " and the message, or the command line it leads to.
    // Every argument is followed by a space, which is why the expected nine end with one. Only
    // resolveRoute and arguments are called, so nothing is launched.
    auto route = [&](std::optional<std::string> service) {
        PlatformUninstaller::Parts parts{.rootURL = root,
            .logger = logger,
            .daemonMachService = std::move(service),
            .agentLabel = "mirvalo-agentd.service",
            .daemonProbe = [](const std::string& name) { return PlatformUpdater::probeDaemon(name, 400ms); },
            .environment = environment,
            .host = {.capability = [this](const fs::path&) {
                return PlatformUpdater::SwapCapability{owner, euid, parentWritable};
            }}};
        PlatformUninstaller uninstaller(std::move(parts));
        const Route resolved = uninstaller.resolveRoute(app);
        std::string shown = resolved.kind == Route::Kind::refused ? "refused: " + resolved.message : "";
        if (resolved.kind != Route::Kind::refused) {
            for (const std::string& argument : uninstaller.arguments(app, resolved)) shown += argument + " ";
        }
        return shown;
    };
    const std::string service = daemon.socket().string();
    const std::string nine = "uninstall --prepare --remove-app --app " + app.string() + " --root " + root.string()
        + " --label mirvalo-agentd.service ";

    // The daemon has not been started yet, so nobody listens at the socket. From here an owner of
    // 0 keeps user space closed until the count is taken.
    owner = 0;
    EXPECT_EQ(route(service), "refused: " + refusal(ownedByRoot)); // absent
    daemon.start();
    daemon.answerInfoWith("ok");
    EXPECT_EQ(route(service), nine + "--via-daemon " + service + " ");
    // The daemon is up and would answer "ok"; the refusal comes from having no service to ask.
    EXPECT_EQ(route(std::nullopt), "refused: " + refusal(ownedByRoot));
    // No answer within the probe's 400 ms counts the same as an absent daemon, and so does an
    // answer that refuses.
    daemon.answerInfoWith("silent");
    EXPECT_EQ(route(service), "refused: " + refusal(ownedByRoot));
    daemon.answerInfoWith("refused");
    EXPECT_EQ(route(service), "refused: " + refusal(ownedByRoot));
    // Counts what reached the daemon: "ok", "silent" and "refused" make three. The first call
    // found no listener and the one without a service asked nobody.
    const std::size_t asked = daemon.requestsFor("daemon.info").size();
    // User space can: no probe.
    daemon.answerInfoWith("ok");
    // The daemon answers "ok" again, so it would be used if it were asked. The unchanged count at
    // the end proves that neither the matching owner nor root sends a request.
    owner = euid;
    EXPECT_EQ(route(service), nine);
    euid = 0;
    owner = 501;
    parentWritable = false;
    EXPECT_EQ(route(service), nine);
    EXPECT_EQ(daemon.requestsFor("daemon.info").size(), asked);
    EXPECT_EQ(asked, 3u);
}

// Runs the same uninstaller as a bus tool operation, to see how its errors turn into JSON-RPC
// errors. The loop is a member of this derived class and is destroyed before the fixture's fields
// that the host's lambdas use.
class UninstallTool : public Uninstall {
protected:
    EventLoop loop{1};
    UninstallTool() { loop.start(); }

    std::string call(std::optional<std::string> daemonService = "net.example.daemon")
    {
        auto operation = PlatformUninstaller::toolOperation(
            std::make_shared<const PlatformUninstaller>(uninstaller(std::move(daemonService))));
        // The operation runs on the loop while get() blocks the test's thread; get() then returns
        // the reply or rethrows what the operation threw. The local operation stays alive until
        // that point.
        auto future = boost::asio::co_spawn(makeStrand(loop.executor()), operation(), boost::asio::use_future);
        // A JSONRPCError shows its code. An Error that was not mapped gets a prefix of its own, so
        // a test can tell passing through from mapping.
        try {
            return text(future.get());
        } catch (const JSONRPCError& error) {
            return std::to_string(error.code()) + " " + error.message();
        } catch (const Error& error) {
            return "pasado tal cual: " + error.description();
        }
    }
};

TEST_F(UninstallTool, MapsARefusalToServiceUnavailableAndTheRestToInternalError)
{
    EXPECT_EQ(call(), R"({"dataPreserved":true,"route":"user-space","uninstalling":true})");
    owner = 0;
    EXPECT_EQ(call(), "-32002 " + refusal(ownedByRoot));
    owner = 501;
    // The owner is put back first. Otherwise the refusal could hide the missing tool.
    environment["MIRVALO_CTL_PATH"] = (folder / "absent").string();
    EXPECT_EQ(call(), "-32603 no hay mirvaloctl ejecutable en " + (folder / "absent").string());
    environment.erase("MIRVALO_INSTALLED_APP");
    // 68 counts bytes, not characters: the compared text has 65 characters, but in UTF-8 "ó" takes
    // two bytes and the dash three. The rest of the message depends on the test program's path.
    EXPECT_EQ(call().substr(0, 68), "-32603 la plataforma no corre desde una instalación (.app) — nada");
    // Both variables are restored so that the call gets as far as the launch, where the failure
    // set below is thrown.
    environment["MIRVALO_INSTALLED_APP"] = app.string();
    environment["MIRVALO_CTL_PATH"] = ctl.string();
    launchFailure = "no arrancó";
    EXPECT_EQ(call(), "pasado tal cual: no arrancó");
}

// ---- "ctl.uninstall.prepare" ----------------------------------------------------------------------

class Prepare : public LoopFixture {
protected:
    Prepare()
    {
        BusServer::Configuration configuration;
        configuration.socketPath = folder.file("bus.sock");
        configuration.identityCheck = bindByCapability;
        bus = BusServer::make(std::move(configuration), BusServer::defaultLogger(), &loop);
        logger.setSink([this](std::string_view line) {
            std::lock_guard lock(mutex);
            errors.emplace_back(line);
        });
        // Lines below error level stay out, so errors can be compared with an exact count.
        logger.setLevel(LogLevel::error);
    }

    // Clients close before the server stops, and run() waits for each. This body runs ahead of the
    // base fixture's destructor, so the loop is still there to carry the work.
    ~Prepare() override
    {
        for (auto& client : clients) run(client->close());
        run(bus->stop());
    }

    std::function<Awaitable<void>()> step(std::string name, std::optional<std::string> failure = std::nullopt)
    {
        return [this, name, failure]() -> Awaitable<void> {
            {
                // The lock ends with this inner block. Held across the co_await below, it would
                // block stepsSoFar() while the step is suspended.
                std::lock_guard lock(mutex);
                steps.push_back(name);
            }
            // exchange(true) returns the old value, so the first "servicios" waits and later ones
            // pass straight through. The name is already recorded by then, so a test sees the step
            // begin while it is held.
            if (name == "servicios" && !gatePassed.exchange(true)) co_await servicesGate.wait();
            if (failure) throw std::runtime_error(*failure);
        };
    }

    void start(PlatformUninstaller::Preparation preparation)
    {
        preparation.pause = 10ms;
        // The method is registered before the bus starts, so no client can connect and find it
        // absent.
        PlatformUninstaller::registerPrepareMethod(*bus, loop.executor(), std::move(preparation));
        run(bus->start());
    }

    // A preparation whose steps all succeed and which has no enrollment files to check. Tests
    // replace single fields before handing it to start().
    PlatformUninstaller::Preparation recorded()
    {
        return {.announce = step("aviso"),
            .stopLink = step("enlace"),
            .stopServices = step("servicios"),
            .forgetEnrollment = step("desenrolado"),
            .enrollmentFiles = {},
            .logger = logger};
    }

    std::shared_ptr<BusClient> connect(const std::string& id, std::vector<std::string> capabilities = {})
    {
        BusClient::Configuration configuration;
        configuration.socketPath = folder.file("bus.sock");
        configuration.clientId = id;
        configuration.capabilities = std::move(capabilities);
        auto client = BusClient::make(std::move(configuration), BusClient::defaultLogger(), &loop);
        run(client->connect());
        // Kept so that the destructor closes it, even when the test drops its own pointer.
        clients.push_back(client);
        return client;
    }

    std::string ask(const std::shared_ptr<BusClient>& client)
    {
        try {
            // The parameters carry a key that has no effect on the expected answers.
            return text(run(client->request("ctl.uninstall.prepare", json(R"({"ignored": 1})"), 30s)));
        } catch (const JSONRPCError& error) {
            return std::to_string(error.code()) + " " + error.message();
        }
    }

    Lines stepsSoFar()
    {
        std::lock_guard lock(mutex);
        return steps;
    }

    TemporaryFolder folder{"prep", "/tmp"};
    Logger logger{"net.kelvandor.mirvalo.agentd", "mirvalo_agentd"};
    std::shared_ptr<BusServer> bus;
    std::vector<std::shared_ptr<BusClient>> clients;
    // It may be opened before the step gets there; the wait then ends at once, as the tests that
    // call setValue() first rely on.
    OneShot<void> servicesGate; // the first stop of the services waits for it
    std::atomic<bool> gatePassed{false};
    std::mutex mutex;
    Lines steps, errors;
};

TEST_F(Prepare, OnlyABoundLocalProgramMayAskAndOthersChangeNothing)
{
    start(recorded());
    // Neither a capability other than "local" nor an id that merely looks like the control tool's
    // is enough. The gate is still shut, so a caller let in by mistake would hang in "servicios"
    // instead of getting this answer.
    for (const auto& caller : {connect("net.example.svc", {"genuine"}), connect("mirvaloctl-9")}) {
        EXPECT_EQ(ask(caller),
            "-32001 solo una interfaz local (mirvaloctl o la app) puede invocar ctl.uninstall.prepare");
    }
    EXPECT_TRUE(stepsSoFar().empty());

    // Opened before the request, because run() blocks the test until the reply and nothing else
    // would open it.
    servicesGate.setValue();
    const auto local = connect("mirvaloctl-1", {"local"});
    EXPECT_EQ(ask(local), R"({"prepared":true})");
    EXPECT_EQ(stepsSoFar(), (Lines{"aviso", "enlace", "servicios", "desenrolado"}));
    // One-way, and again alike.
    EXPECT_EQ(ask(local), R"({"prepared":true})");
    // Four steps from the first request and four from the second: a repeat runs the whole sequence
    // again rather than returning a remembered result.
    EXPECT_EQ(stepsSoFar().size(), 8u);
    EXPECT_TRUE(errors.empty());
}

TEST_F(Prepare, AFailedStepDoesNotStopTheOthersAndIsReported)
{
    const fs::path token = folder / "secrets/cc-device-token";
    // The recorded steps delete nothing, so this file is still there after "desenrolado" although
    // that step reports no failure. The other listed file is never created and so raises no
    // complaint.
    writeFile(token, "t");
    PlatformUninstaller::Preparation preparation = recorded();
    preparation.stopLink = step("enlace", "el enlace no para");
    preparation.enrollmentFiles = {folder / "config/cc.json", token};
    start(std::move(preparation));
    servicesGate.setValue();

    // Both failures in the order of the steps, joined by "; ", each with the label of its stage.
    // The caller and the log get the same text.
    const std::string expected = "preparación de la desinstalación incompleta: parada del enlace: el enlace no para; "
                                 "desenrolado local: "
        + token.string() + " sigue en disco";
    EXPECT_EQ(ask(connect("mirvaloctl-1", {"local"})), "-32603 " + expected);
    EXPECT_EQ(stepsSoFar(), (Lines{"aviso", "enlace", "servicios", "desenrolado"}));
    // Two failures make one log line, not one each.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find(" error net.kelvandor.mirvalo.agentd: [mirvalo_agentd] " + expected), std::string::npos)
        << errors[0];
}

// The control tool waits 30 s; a caller that goes never leaves the services stopped and the device enrolled.
TEST_F(Prepare, RunsToItsEndWhenTheCallerGoes)
{
    start(recorded());
    const auto local = connect("mirvaloctl-1", {"local"});
    // Sent from a coroutine of its own, so the test's thread is free to close the connection while
    // the request is pending.
    auto asked = boost::asio::co_spawn(makeStrand(loop.executor()),
        local->request("ctl.uninstall.prepare", std::nullopt, 30s), boost::asio::use_future);
    // The third step is recorded and then held at the shut gate, so the caller leaves in the
    // middle of the sequence, with the services' stop begun and the enrollment untouched.
    ASSERT_TRUE(eventually([&] { return stepsSoFar().size() == 3; }));
    run(local->close());
    EXPECT_THROW(asked.get(), std::exception);
    servicesGate.setValue();
    // With the caller gone there is no reply to wait for, so the fourth step is found by polling.
    EXPECT_TRUE(eventually([&] { return stepsSoFar().size() == 4; }));
    EXPECT_EQ(stepsSoFar().back(), "desenrolado");
}

} // namespace
