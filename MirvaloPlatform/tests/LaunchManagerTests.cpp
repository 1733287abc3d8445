#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

#include "MirvaloPlatform/FakeLaunchManager.h"
#include "MirvaloPlatform/SystemdLaunchManager.h"
#include "tests/support/TemporaryFolder.h"

using namespace mirvalo;
using mirvalo::testsupport::readFile;
using mirvalo::testsupport::TemporaryFolder;
using mirvalo::testsupport::writeFile;
namespace fs = std::filesystem;

namespace {

void writeProgram(const fs::path& path, const std::string& script)
{
    writeFile(path, script);
    fs::permissions(path, fs::perms::owner_all);
}

// A bundle X.app whose "Contents/MacOS" holds the two programs the jobs run.
ApplicationPaths::ApplicationBundle makeBundle(const fs::path& bundle)
{
    for (const char* name : {"mirvalo-agentd", "mirvalod"})
        writeProgram(bundle / "Contents/MacOS" / name, "#!/bin/sh\nexec sleep 600\n");
    return {bundle, bundle / "Contents"};
}

// systemd over temporary unit folders and a systemctl that records its argument
// vectors, one a line, and ends with the status in "systemctl.status" (0 when
// absent).
struct SystemdFixture {
    TemporaryFolder folder {"launch-systemd"};
    SystemdLaunchManager::Configuration configuration()
    {
        writeProgram(folder / "systemctl",
            "#!/bin/sh\necho \"$*\" >> '" + folder.file("systemctl.log") + "'\necho noise >&2\nexit $(cat '"
                + folder.file("systemctl.status") + "' 2>/dev/null || echo 0)\n");
        SystemdLaunchManager::Configuration configuration;
        configuration.bundle = makeBundle(folder / "X app/Mirvalo.app");
        configuration.userUnitFolder = folder / "user";
        configuration.systemUnitFolder = folder / "system";
        configuration.systemctl = folder / "systemctl";
        return configuration;
    }
    std::string calls() { return fs::exists(folder / "systemctl.log") ? readFile(folder / "systemctl.log") : ""; }
};

const LaunchJob agentJob = LaunchJob::agent("net.kelvandor.mirvalo.agentd");
const LaunchJob daemonJob = LaunchJob::daemon("net.kelvandor.mirvalo.daemon");

} // namespace

TEST(LaunchJobTests, NamesFollowTheLabel)
{
    EXPECT_EQ(agentJob.plistName(), "net.kelvandor.mirvalo.agentd.plist");
    EXPECT_EQ(agentJob.unitName(), "net.kelvandor.mirvalo.agentd.service");
    EXPECT_EQ(agentJob.programName(), "mirvalo-agentd");
    EXPECT_EQ(daemonJob.programName(), "mirvalod");
    EXPECT_EQ(systemdQuotedPath("/a b/%h$X\\\"y"), "\"/a b/%%h$$X\\\\\\\"y\"");
}

TEST(SystemdLaunchManagerTests, RegistrationWritesTheUnitOfTheOwnBundleAndEnablesIt)
{
    SystemdFixture fixture;
    auto configuration = fixture.configuration();
    SystemdLaunchManager manager(configuration);
    const fs::path agentUnit = fixture.folder / "user/net.kelvandor.mirvalo.agentd.service";
    // A unit left by another copy of the application is replaced.
    writeFile(agentUnit, SystemdLaunchManager::unitText(agentJob, "/opt/Old.app/Contents/MacOS/mirvalo-agentd"));

    manager.registerJob(agentJob);
    manager.registerJob(daemonJob);

    const std::string agentText = readFile(agentUnit);
    EXPECT_NE(
        agentText.find("ExecStart=\"" + (configuration.bundle->contents / "MacOS/mirvalo-agentd").string() + "\""),
        std::string::npos)
        << agentText;
    EXPECT_NE(agentText.find("WantedBy=default.target"), std::string::npos);
    const std::string daemonText = readFile(fixture.folder / "system/net.kelvandor.mirvalo.daemon.service");
    EXPECT_NE(daemonText.find("/Contents/MacOS/mirvalod\""), std::string::npos) << daemonText;
    EXPECT_NE(daemonText.find("WantedBy=multi-user.target"), std::string::npos);
    EXPECT_EQ(fs::status(agentUnit).permissions() & fs::perms::all,
        fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    EXPECT_EQ(fixture.calls(),
        "--user daemon-reload\n--user enable --now "
        "net.kelvandor.mirvalo.agentd.service\n"
        "daemon-reload\nenable --now net.kelvandor.mirvalo.daemon.service\n");
}

TEST(SystemdLaunchManagerTests, StatusIsReadFromTheUnitFoldersAlone)
{
    SystemdFixture fixture;
    auto configuration = fixture.configuration();
    SystemdLaunchManager manager(configuration);
    EXPECT_EQ(manager.status(agentJob), LaunchJobStatus::notRegistered);
    writeFile(fixture.folder / "user/net.kelvandor.mirvalo.agentd.service", "[Unit]\n");
    EXPECT_EQ(manager.status(agentJob), LaunchJobStatus::notRegistered);
    fs::create_directories(fixture.folder / "user/default.target.wants");
    fs::create_symlink("../net.kelvandor.mirvalo.agentd.service",
        fixture.folder / "user/default.target.wants/net.kelvandor.mirvalo.agentd.service");
    EXPECT_EQ(manager.status(agentJob), LaunchJobStatus::enabled);
    EXPECT_EQ(manager.status(daemonJob), LaunchJobStatus::notRegistered);
    EXPECT_EQ(fixture.calls(), "");

    // A bundle without the job's program: not found, and a registration fails
    // before writing or running anything.
    fs::remove(configuration.bundle->contents / "MacOS/mirvalod");
    SystemdLaunchManager lacking(configuration);
    EXPECT_EQ(lacking.status(daemonJob), LaunchJobStatus::notFound);
    EXPECT_THROW(lacking.registerJob(daemonJob), LaunchError);
    EXPECT_FALSE(fs::exists(fixture.folder / "system"));
    configuration.bundle.reset();
    EXPECT_EQ(SystemdLaunchManager(configuration).status(agentJob), LaunchJobStatus::notFound);
    EXPECT_EQ(fixture.calls(), "");
}

TEST(SystemdLaunchManagerTests, UnregistrationDisablesThenRemovesTheUnit)
{
    SystemdFixture fixture;
    SystemdLaunchManager manager(fixture.configuration());
    const fs::path unit = fixture.folder / "user/net.kelvandor.mirvalo.agentd.service";
    try {
        manager.unregisterJob(agentJob);
        FAIL() << "an unregistered job unregistered";
    } catch (const LaunchError& error) {
        EXPECT_EQ(error.description(), "el trabajo net.kelvandor.mirvalo.agentd no está registrado");
    }
    writeFile(unit, "[Unit]\n");
    // A refused disable keeps the unit.
    writeFile(fixture.folder / "systemctl.status", "5");
    try {
        manager.unregisterJob(agentJob);
        FAIL() << "a failed disable passed";
    } catch (const LaunchError& error) {
        EXPECT_EQ(error.description(),
            "systemctl disable --now net.kelvandor.mirvalo.agentd.service "
            "terminó con estado 5");
    }
    EXPECT_TRUE(fs::exists(unit));
    fs::remove(fixture.folder / "systemctl.status");
    manager.unregisterJob(agentJob);
    EXPECT_FALSE(fs::exists(unit));
    EXPECT_EQ(fixture.calls(),
        "--user disable --now net.kelvandor.mirvalo.agentd.service\n"
        "--user disable --now net.kelvandor.mirvalo.agentd.service\n--user "
        "daemon-reload\n");
}

TEST(SystemdLaunchManagerTests, VerbsStopAndRestartTheUnitAndGiveTheExitStatus)
{
    SystemdFixture fixture;
    auto configuration = fixture.configuration();
    SystemdLaunchManager manager(configuration);
    EXPECT_EQ(manager.bootout(agentJob), 0);
    writeFile(fixture.folder / "systemctl.status", "3");
    EXPECT_EQ(manager.kickstart(agentJob), 3);
    EXPECT_EQ(manager.bootout(daemonJob), 3);
    EXPECT_EQ(fixture.calls(),
        "--user stop net.kelvandor.mirvalo.agentd.service\n--user restart "
        "net.kelvandor.mirvalo.agentd.service\n"
        "stop net.kelvandor.mirvalo.daemon.service\n");
    configuration.systemctl = fixture.folder / "missing";
    try {
        SystemdLaunchManager(configuration).bootout(agentJob);
        FAIL() << "a missing program ran";
    } catch (const LaunchError& error) {
        EXPECT_EQ(error.description(),
            "no se pudo ejecutar " + fixture.folder.file("missing") + ": No such file or directory");
    }
}

TEST(FakeLaunchManagerTests, JobsLiveInFilesWithScriptedFailuresAndAnOrderedLog)
{
    TemporaryFolder folder("launch-fake");
    const auto bundle = makeBundle(folder / "T/X.app");
    FakeLaunchManager manager(folder.path(), bundle);
    EXPECT_EQ(manager.status(agentJob), LaunchJobStatus::notRegistered);
    manager.registerJob(agentJob);
    EXPECT_EQ(manager.status(agentJob), LaunchJobStatus::enabled);
    EXPECT_EQ(readFile(folder / "net.kelvandor.mirvalo.agentd.plist.program"),
        (bundle.contents / "MacOS/mirvalo-agentd").string());

    writeFile(folder / "net.kelvandor.mirvalo.daemon.plist.register-status", "2\n");
    manager.registerJob(daemonJob);
    EXPECT_EQ(manager.status(daemonJob), LaunchJobStatus::requiresApproval);

    writeFile(folder / "net.kelvandor.mirvalo.agentd.plist.unregister-error", "E ocupado\n");
    try {
        manager.unregisterJob(agentJob);
        FAIL() << "a scripted failure passed";
    } catch (const LaunchError& error) {
        EXPECT_EQ(error.description(), "E ocupado");
    }
    EXPECT_EQ(manager.status(agentJob), LaunchJobStatus::enabled);
    manager.unregisterJob(daemonJob);
    EXPECT_EQ(manager.status(daemonJob), LaunchJobStatus::notRegistered);

    // Without a "launchctl" the verb cannot start; with one it runs with the
    // launchctl arguments.
    EXPECT_THROW(manager.bootout(agentJob), LaunchError);
    writeProgram(folder / "launchctl", "#!/bin/sh\necho \"$*\" > '" + folder.file("args") + "'\nexit 7\n");
    EXPECT_EQ(manager.kickstart(agentJob), 7);
    const std::string target = "gui/" + std::to_string(::getuid()) + "/net.kelvandor.mirvalo.agentd";
    EXPECT_EQ(readFile(folder / "args"), "kickstart -k " + target + "\n");
    EXPECT_EQ(readFile(folder / "calls.log"),
        "register net.kelvandor.mirvalo.agentd.plist\nregister "
        "net.kelvandor.mirvalo.daemon.plist\n"
        "unregister net.kelvandor.mirvalo.agentd.plist\nunregister "
        "net.kelvandor.mirvalo.daemon.plist\n"
        "bootout "
            + target + "\nkickstart -k " + target + "\n");
}

TEST(FakeLaunchManagerTests, TheEnvironmentChoosesTheFake)
{
    TemporaryFolder folder("launch-choice");
    auto fake = LaunchManager::forEnvironment({{"MIRVALO_LAUNCH_FAKE_DIR", folder.file("")}});
    EXPECT_NE(dynamic_cast<FakeLaunchManager*>(fake.get()), nullptr);
    auto real = LaunchManager::forEnvironment({{"MIRVALO_LAUNCH_FAKE_DIR", ""}, {"HOME", folder.file("")}});
    EXPECT_NE(dynamic_cast<SystemdLaunchManager*>(real.get()), nullptr);
    EXPECT_EQ(SystemdLaunchManager::Configuration::forEnvironment({{"HOME", "/h"}}).userUnitFolder,
        fs::path("/h/.config/systemd/user"));
    EXPECT_EQ(
        SystemdLaunchManager::Configuration::forEnvironment({{"HOME", "/h"}, {"XDG_CONFIG_HOME", "/c"}}).userUnitFolder,
        fs::path("/c/systemd/user"));
}

// A unit registered with the user's real service manager, restarted and
// unregistered.
TEST(SystemdLaunchManagerTests, RealUserManagerRunsARegisteredUnit)
{
    if (runLaunchProgram("/usr/bin/systemctl", {"--user", "show-environment"}, -1) != 0)
        GTEST_SKIP() << "no hay gestor de usuario de systemd alcanzable (systemctl --user)";
    TemporaryFolder folder("launch-real");
    auto configuration = SystemdLaunchManager::Configuration::forEnvironment(ProcessEnvironment::current());
    configuration.bundle = makeBundle(folder / "T/X.app");
    SystemdLaunchManager manager(configuration);
    const LaunchJob job = LaunchJob::agent("net.kelvandor.mirvalo.test-" + std::to_string(std::random_device()()));
    manager.registerJob(job);
    EXPECT_EQ(manager.status(job), LaunchJobStatus::enabled);
    EXPECT_EQ(manager.kickstart(job), 0);
    EXPECT_EQ(manager.bootout(job), 0);
    manager.unregisterJob(job);
    EXPECT_EQ(manager.status(job), LaunchJobStatus::notRegistered);
    EXPECT_FALSE(fs::exists(manager.unitPath(job)));
}
