// Programs started to outlive this process: the plain route (a session and a double fork) and the systemd
// route through the test tree's stand-in for systemd-run.

#include <gtest/gtest.h>

#include "MirvaloPlatform/ProcessLauncher.h"
#include "MirvaloProtocol/MirvaloJSON.h"
#include "tests/support/Eventually.h"
#include "tests/support/ProcessTestSupport.h"
#include "tests/support/TemporaryFolder.h"

#include <cerrno>
#include <csignal>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

using namespace mirvalo;
namespace fs = std::filesystem;

namespace {

std::string readAll(const fs::path& path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// A shell that writes its pid to the file named by its first argument, then becomes `sleep`: the process the
// test looks at from outside, through /proc, with exactly the descriptors and signals it started with.
DetachedLaunchRequest sleeper(const fs::path& pidFile)
{
    return {.executable = "/bin/sh",
        .arguments = {"-c", R"(echo $$ > "$0.tmp" && mv "$0.tmp" "$0" && exec sleep 60)", pidFile.string()}};
}

// The detached program, once it has become `sleep`; killed at the end of the test (it is no child of ours).
class Sleeper {
public:
    explicit Sleeper(const fs::path& pidFile)
    {
        found_ = testsupport::eventually([&] {
            const std::string text = readAll(pidFile);
            if (text.empty()) return false;
            pid_ = std::stoi(text);
            return readAll(proc("comm")) == "sleep\n";
        });
    }
    ~Sleeper()
    {
        if (pid_ > 0) ::kill(pid_, SIGKILL);
    }
    Sleeper(const Sleeper&) = delete;
    Sleeper& operator=(const Sleeper&) = delete;

    bool found() const { return found_; }
    pid_t pid() const { return pid_; }
    fs::path proc(const std::string& entry) const { return fs::path("/proc") / std::to_string(pid_) / entry; }

    // The fields of /proc/<pid>/stat after the command name: state, ppid, pgrp, session, ...
    std::vector<std::string> stat() const
    {
        const std::string text = readAll(proc("stat"));
        std::istringstream rest(text.substr(text.rfind(')') + 2));
        std::vector<std::string> fields;
        for (std::string field; rest >> field;) fields.push_back(field);
        return fields;
    }

    std::string statusField(const std::string& name) const
    {
        std::istringstream lines(readAll(proc("status")));
        for (std::string line; std::getline(lines, line);)
            if (line.starts_with(name + ":\t")) return line.substr(name.size() + 2);
        return {};
    }

    // Its environment, but for the PWD the shell adds.
    Environment environment() const
    {
        Environment variables;
        std::istringstream entries(readAll(proc("environ")));
        for (std::string entry; std::getline(entries, entry, '\0');) {
            const auto equals = entry.find('=');
            variables[entry.substr(0, equals)] = entry.substr(equals + 1);
        }
        variables.erase("PWD");
        return variables;
    }

private:
    pid_t pid_ = -1;
    bool found_ = false;
};

// Whether this process has a child left, reaped or not.
bool hasChildren()
{
    return ::waitpid(-1, nullptr, WNOHANG) != -1 || errno != ECHILD;
}

} // namespace

TEST(DetachedLaunch, PlainRouteLeavesNoChildAndGivesTheProgramNullStdioDefaultSignalsAndItsOwnSession)
{
    testsupport::TemporaryFolder folder;
    DetachedLaunchRequest request = sleeper(folder / "pid");
    request.environment = {{"A", "1"}, {"B", "x y"}};
    request.workingDirectory = folder.path().string();
    {
        testsupport::SignalsIgnoredAndBlocked parentSignals;
        ProcessLauncher::launchDetached(request, DetachedLaunchRoute{});
    }
    // The intermediate process was reaped before the launch returned; the program is no child of ours.
    EXPECT_FALSE(hasChildren());
    Sleeper program(folder / "pid");
    ASSERT_TRUE(program.found());

    std::vector<std::string> descriptors;
    for (const auto& entry : fs::directory_iterator(program.proc("fd"))) {
        descriptors.push_back(entry.path().filename().string());
        EXPECT_EQ(fs::read_symlink(entry.path()), "/dev/null") << entry.path();
    }
    std::sort(descriptors.begin(), descriptors.end());
    EXPECT_EQ(descriptors, (std::vector<std::string>{"0", "1", "2"}));

    const std::vector<std::string> stat = program.stat();
    ASSERT_GE(stat.size(), 4U);
    EXPECT_NE(stat[1], std::to_string(::getpid()));
    // A session of its own, which it does not lead (it can never take a terminal).
    EXPECT_NE(stat[3], std::to_string(::getsid(0)));
    EXPECT_NE(stat[3], std::to_string(program.pid()));

    EXPECT_EQ(program.statusField("SigIgn"), "0000000000000000");
    EXPECT_EQ(program.statusField("SigBlk"), "0000000000000000");
    EXPECT_EQ(fs::read_symlink(program.proc("cwd")), fs::canonical(folder.path()));
    EXPECT_EQ(program.environment(), request.environment);
}

TEST(DetachedLaunch, PlainRouteFailuresComeBackAsSpanishErrorsAndLeaveNoChild)
{
    testsupport::TemporaryFolder folder;
    testsupport::writeFile(folder / "plain", "text");
    const struct {
        DetachedLaunchRequest request;
        std::string message;
    } cases[] = {
        {{.executable = "/no/such/program"}, "no se pudo ejecutar /no/such/program: No such file or directory"},
        {{.executable = "/bin/true", .workingDirectory = "/no/such/folder"},
            "no se pudo ejecutar /bin/true: No such file or directory"},
        {{.executable = folder.file("plain")}, "no se pudo ejecutar " + folder.file("plain") + ": Permission denied"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request.executable);
        try {
            ProcessLauncher::launchDetached(c.request, DetachedLaunchRoute{});
            ADD_FAILURE() << "lanzado";
        } catch (const DetachedLaunchError& error) {
            EXPECT_EQ(error.description(), c.message);
        }
        EXPECT_FALSE(hasChildren());
    }
}

TEST(DetachedLaunch, TheRouteIsSystemdRunExactlyWhenTheEnvironmentCarriesAnInvocationId)
{
    EXPECT_EQ(DetachedLaunchRoute::forEnvironment({}).systemdRun, std::nullopt);
    EXPECT_EQ(DetachedLaunchRoute::forEnvironment({{"INVOCATION_ID", ""}}).systemdRun,
        std::string(ProcessLauncher::systemdRunProgram()));
    EXPECT_EQ(DetachedLaunchRoute::forEnvironment({{"INVOCATION_ID", "4f2c"}, {"HOME", "/root"}}).systemdRun,
        std::string(ProcessLauncher::systemdRunProgram()));
}

// The stand-in records systemd-run's arguments and then starts the program as the transient unit would.
TEST(DetachedLaunch, SystemdRouteHandsSystemdRunTheTransientUnitItsFolderAndEnvironment)
{
    testsupport::TemporaryFolder folder;
    const std::string log = folder.file("systemd-run.log");
    DetachedLaunchRequest request = sleeper(folder / "pid");
    request.environment = {{"MIRVALO_TEST_SYSTEMD_RUN_LOG", log}, {"V", "x y"}};
    request.workingDirectory = folder.path().string();
    ProcessLauncher::launchDetached(request, {MIRVALO_TEST_SYSTEMD_RUN});
    EXPECT_FALSE(hasChildren());
    Sleeper program(folder / "pid");
    ASSERT_TRUE(program.found());
    EXPECT_EQ(program.environment(), request.environment);

    const std::vector<std::string> expected{"--user", "--collect", "--quiet", "-p", "Type=exec", "-p",
        "StandardOutput=null", "-p", "StandardError=null", "--working-directory=" + folder.path().string(),
        "--setenv=MIRVALO_TEST_SYSTEMD_RUN_LOG=" + log, "--setenv=V=x y", "--", "/bin/sh", "-c",
        request.arguments[1], request.arguments[2]};
    EXPECT_EQ(ProcessLauncher::systemdRunArguments(request), expected);
    JSONValue::Array recorded;
    for (const std::string& word : expected) recorded.emplace_back(word);
    EXPECT_EQ(MirvaloJSON::decode(readAll(log)), JSONValue(std::move(recorded)));
}

TEST(DetachedLaunch, SystemdRouteWithoutAFolderNamesThisProcesssFolder)
{
    const std::vector<std::string> arguments = ProcessLauncher::systemdRunArguments({.executable = "/bin/true"});
    EXPECT_EQ(std::count(arguments.begin(), arguments.end(), "--working-directory=" + fs::current_path().string()),
        1);
    EXPECT_EQ(std::vector<std::string>(arguments.end() - 2, arguments.end()),
        (std::vector<std::string>{"--", "/bin/true"}));
}

// systemd-run's exit status is the launch's result; a systemd-run that does not start is a launch error too.
TEST(DetachedLaunch, SystemdRouteFailuresAreTheLaunchError)
{
    testsupport::TemporaryFolder folder;
    const struct {
        Environment environment;
        std::string systemdRun;
        std::string message;
    } cases[] = {
        {{{"MIRVALO_TEST_SYSTEMD_RUN_STATUS", "1"}}, MIRVALO_TEST_SYSTEMD_RUN,
            "systemd-run terminó con estado 1 al lanzar " + folder.file("applier")},
        {{{"MIRVALO_TEST_SYSTEMD_RUN_STATUS", "4"}}, MIRVALO_TEST_SYSTEMD_RUN,
            "systemd-run terminó con estado 4 al lanzar " + folder.file("applier")},
        // The stand-in, as systemd-run with Type=exec, fails when the program's exec does.
        {{}, MIRVALO_TEST_SYSTEMD_RUN, "systemd-run terminó con estado 1 al lanzar " + folder.file("applier")},
        {{}, "/no/such/systemd-run", "no se pudo ejecutar /no/such/systemd-run: No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        try {
            ProcessLauncher::launchDetached(
                {.executable = folder.file("applier"), .environment = c.environment}, {c.systemdRun});
            ADD_FAILURE() << "lanzado";
        } catch (const DetachedLaunchError& error) {
            EXPECT_EQ(error.description(), c.message);
        }
        EXPECT_FALSE(hasChildren());
    }
}
