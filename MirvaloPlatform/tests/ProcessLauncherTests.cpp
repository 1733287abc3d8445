/*
 * Launches ordinary system programs and compares what they report about themselves, mostly through
 * /proc, with what the request asked for. A helper collects a program's output through a pipe and
 * then reaps it, so the launch tests can compare text and exit codes. Several of them repeat the
 * same checks with and without a descriptor limit for the child. The handle tests follow a process
 * from running, to ended but unreaped, to reaped, since signalling is refused after the last step.
 * The last test reads a machine id from a file.
 */
#include <gtest/gtest.h>

#include "MirvaloPlatform/FileIO.h"
#include "MirvaloPlatform/HardwareIdentity.h"
#include "MirvaloPlatform/ProcessHandle.h"
#include "MirvaloPlatform/ProcessImage.h"
#include "MirvaloPlatform/ProcessLauncher.h"
#include "tests/support/ProcessTestSupport.h"
#include "tests/support/TemporaryFolder.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <map>
#include <sstream>
#include <unistd.h>

using namespace mirvalo;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Runs a launched program to its end, with its standard output (and error) on a pipe.
struct Finished {
    int code = -1;
    std::string output;
};

// The order matters: the parent closes its write end before reading, or the read would never meet
// the end of the pipe, and it reads before reaping, or a child that filled the pipe would block
// and never end. An exit code of -1 means that reaping gave none.
Finished runToEnd(LaunchRequest request)
{
    int fds[2];
    // Close-on-exec keeps the child from holding spare copies of the pipe's ends beyond the
    // streams it is given.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    request.stdoutFD = fds[1];
    // Errors share the pipe, so a failed assertion that prints the output also shows what the
    // program complained about.
    request.stderrFD = fds[1];
    const LaunchResult launched = ProcessLauncher::launch(request);
    ::close(fds[1]);
    if (launched.error != 0) {
        ::close(fds[0]);
        throw std::runtime_error("launch failed");
    }
    // The child has not been reaped yet, so its pid still names it even if it has already ended.
    auto handle = ProcessHandle::open(launched.pid);
    Finished finished;
    finished.output = readWholeFile(fds[0], "pipe");
    ::close(fds[0]);
    finished.code = handle->reap().value_or(-1);
    return finished;
}

// The "Name:\tvalue" fields of /proc/<pid>/status as a program saw them.
std::map<std::string, std::string> statusFields(const std::string& text)
{
    std::map<std::string, std::string> fields;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        // For "Pid:\t42" the key is "Pid" and the value "42". A line without a colon is skipped,
        // and a field with nothing after the colon is kept as an empty string.
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        const auto value = line.find_first_not_of(" \t", colon + 1);
        fields[line.substr(0, colon)] = value == std::string::npos ? "" : line.substr(value);
    }
    return fields;
}

} // namespace

TEST(ProcessLauncher, ChildStartsWithDefaultSignalsEmptyMaskAndItsOwnProcessGroup)
{
    // Ignored signals and the blocked mask both survive exec, so the child would show them as set
    // bits unless the launch resets them.
    testsupport::SignalsIgnoredAndBlocked parentSignals;
    const Finished finished = runToEnd({.executable = "/bin/cat", .arguments = {"/proc/self/status"}});
    ASSERT_EQ(finished.code, 0) << finished.output;
    auto fields = statusFields(finished.output);
    // The mask is printed as 16 hexadecimal digits, one bit per signal, so all zeros means that no
    // signal is ignored.
    EXPECT_EQ(fields["SigIgn"], "0000000000000000");
    EXPECT_EQ(fields["SigBlk"], "0000000000000000");
    // The child leads a process group of its own.
    EXPECT_EQ(fields["NSpgid"], fields["Pid"]);
    EXPECT_NE(fields["NSpgid"], std::to_string(::getpgrp()));
}

// Standard input: closed by default, the null device on request; a session of its own (no terminal) on request.
// The same for a child given a descriptor limit of its own, which is started another way.
TEST(ProcessLauncher, StandardInputAndSessionAsAsked)
{
    rlimit own{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
    // The eight combinations of the three flags, so that no option works only when another is on
    // or off.
    const struct {
        bool nullInput;
        bool newSession;
        bool ownLimit;
    } cases[] = {{false, false, false}, {true, false, false}, {false, true, false}, {true, true, false},
        {false, false, true}, {true, false, true}, {false, true, true}, {true, true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "nullInput " << c.nullInput << " newSession " << c.newSession
                                          << " ownLimit " << c.ownLimit);
        // The shell asks about $$, its own pid, because /proc/self inside readlink or cat would
        // name those programs instead. The first output line tells about descriptor 0 and the
        // second is the shell's stat line.
        const Finished finished = runToEnd({.executable = "/bin/sh",
            .arguments = {"-c",
                "if [ -e /proc/$$/fd/0 ]; then readlink /proc/$$/fd/0; else echo cerrada; fi; cat /proc/$$/stat"},
            .stdinFromNullDevice = c.nullInput,
            .newSession = c.newSession,
            .openFilesLimit = c.ownLimit ? std::optional(rlimit{own.rlim_cur / 2, own.rlim_max}) : std::nullopt});
        ASSERT_EQ(finished.code, 0) << finished.output;
        const auto lineEnd = finished.output.find('\n');
        EXPECT_EQ(finished.output.substr(0, lineEnd), c.nullInput ? "/dev/null" : "cerrada");
        // /proc/<pid>/stat: pid (comm) state ppid pgrp session ...
        std::istringstream stat(finished.output.substr(finished.output.rfind(')') + 2));
        // From "12 (sh) S 7 12 12" the stream holds "S 7 12 12": state, parent, group and session.
        // Cutting at the last parenthesis copes with a program name that itself contains spaces or
        // parentheses.
        std::string state, ppid, group, session;
        stat >> state >> ppid >> group >> session;
        // The pid is the first word of the second line. In "cerrada\n12 (sh)" the line ends at 7
        // and the next space is at 10, so 10 - 7 - 1 gives the two characters of "12".
        EXPECT_EQ(group, finished.output.substr(lineEnd + 1, finished.output.find(' ', lineEnd) - lineEnd - 1));
        // A session's id is the pid of the process that created it, so it equals the group only
        // for a child that started its own. Otherwise the child stays in the session of this test.
        EXPECT_EQ(session == group, c.newSession);
        EXPECT_EQ(session == std::to_string(::getsid(0)), !c.newSession);
    }
}

TEST(ProcessLauncher, ArgumentsEnvironmentAndWorkingFolderAreExactlyTheGivenOnes)
{
    testsupport::TemporaryFolder folder;
    Finished env = runToEnd({.executable = "/usr/bin/env", .environment = {{"A", "1"}, {"B", "x y"}}});
    EXPECT_EQ(env.output, "A=1\nB=x y\n");

    // No environment in the request means an empty one, not a copy of this process's.
    Finished empty = runToEnd({.executable = "/usr/bin/env"});
    EXPECT_EQ(empty.output, "");

    // The program name the child sees is the full path, not its last component.
    Finished name = runToEnd({.executable = "/bin/cat", .arguments = {"/proc/self/cmdline"}});
    // The length is explicit because the text holds null characters: 8 + 1 for the program and 18
    // + 1 for its argument make 28.
    EXPECT_EQ(name.output, std::string("/bin/cat\0/proc/self/cmdline\0", 28));

    // With -P the folder is printed with its links resolved, hence the comparison with the
    // canonical path.
    Finished pwd = runToEnd({.executable = "/bin/pwd", .arguments = {"-P"}, .workingDirectory = folder.path().string()});
    EXPECT_EQ(pwd.output, fs::canonical(folder.path()).string() + "\n");
}

TEST(ProcessLauncher, FailuresComeBackAsTheSpawnErrorNumber)
{
    EXPECT_EQ(ProcessLauncher::launch({.executable = "/no/such/program"}).error, ENOENT);
    // The program exists here, so the ENOENT comes from the working folder.
    EXPECT_EQ(ProcessLauncher::launch({.executable = "/bin/true", .workingDirectory = "/no/such/folder"}).error, ENOENT);
    EXPECT_EQ(ProcessLauncher::launch({.executable = "/bin/true", .stdoutFD = 1000}).error, EBADF);
    // No executable bit, no program.
    testsupport::TemporaryFolder folder;
    testsupport::writeFile(folder / "plain", "text");
    EXPECT_EQ(ProcessLauncher::launch({.executable = (folder / "plain").string()}).error, EACCES);
    // The disclaim is a macOS facility; here it is absent.
    EXPECT_FALSE(ProcessLauncher::responsibilityDisclaimAvailable());
}

// A child given a limit on open descriptors other than this process's own is started another way (the limit
// is set between fork and exec); it must start exactly as any other child does.
TEST(ProcessLauncher, AChildGivenItsOwnDescriptorLimitStartsLikeAnyOther)
{
    rlimit own{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
    // Half of a smaller limit would leave the child fewer than 32 descriptors.
    if (own.rlim_cur < 64) GTEST_SKIP() << "límite de descriptores demasiado bajo: " << own.rlim_cur;
    // Only the soft limit is halved: 1024 becomes 512 while the hard limit stays as it was.
    const rlimit lower{own.rlim_cur / 2, own.rlim_max};
    testsupport::TemporaryFolder folder;
    testsupport::writeFile(folder / "plain", "text");
    // The same expectations run first without a limit and then with the lower one, so a difference
    // between the two ways of starting shows up as a failure in one round only.
    for (const std::optional<rlimit>& limit : {std::optional<rlimit>(), std::optional<rlimit>(lower)}) {
        const rlimit expected = limit.value_or(own);
        SCOPED_TRACE(limit ? "con límite propio" : "sin límite propio");
        {
            // The inner block ends this object's life before the launches that follow.
            testsupport::SignalsIgnoredAndBlocked parentSignals;
            const Finished status = runToEnd({.executable = "/bin/cat", .arguments = {"/proc/self/status"},
                .openFilesLimit = limit});
            auto fields = statusFields(status.output);
            EXPECT_EQ(fields["SigIgn"], "0000000000000000");
            EXPECT_EQ(fields["SigBlk"], "0000000000000000");
            EXPECT_EQ(fields["NSpgid"], fields["Pid"]);
        }
        // The limit, and no descriptor but standard output and error: standard input is closed, so the listing's
        // own descriptor takes number 0.
        const Finished limits = runToEnd(
            {.executable = "/bin/grep", .arguments = {"Max open files", "/proc/self/limits"}, .openFilesLimit = limit});
        std::istringstream line(limits.output);
        std::string max, open, files, soft, hard;
        // In "Max open files 512 4096 files" the first three words are read only to reach the two
        // numbers.
        line >> max >> open >> files >> soft >> hard;
        // An infinite limit is listed as the word "unlimited", not as a number.
        auto shown = [](rlim_t value) { return value == RLIM_INFINITY ? std::string("unlimited") : std::to_string(value); };
        EXPECT_EQ(soft + " " + hard, shown(expected.rlim_cur) + " " + shown(expected.rlim_max))
            << limits.output;
        const Finished fds
            = runToEnd({.executable = "/bin/ls", .arguments = {"/proc/self/fd"}, .openFilesLimit = limit});
        EXPECT_EQ(fds.output, "0\n1\n2\n");
        const Finished pwd = runToEnd({.executable = "/bin/pwd", .arguments = {"-P"},
            .workingDirectory = folder.path().string(), .openFilesLimit = limit});
        EXPECT_EQ(pwd.output, fs::canonical(folder.path()).string() + "\n");
        const Finished env = runToEnd(
            {.executable = "/usr/bin/env", .environment = {{"A", "1"}}, .openFilesLimit = limit});
        EXPECT_EQ(env.output, "A=1\n");

        struct Failure {
            LaunchRequest request;
            int error;
        };
        const Failure failures[] = {
            {{.executable = "/no/such/program"}, ENOENT},
            {{.executable = "/bin/true", .workingDirectory = "/no/such/folder"}, ENOENT},
            {{.executable = "/bin/true", .stdoutFD = 1000}, EBADF},
            {{.executable = (folder / "plain").string()}, EACCES},
        };
        // Taken by value, because the round's limit is written into the request before launching.
        for (Failure failure : failures) {
            failure.request.openFilesLimit = limit;
            const LaunchResult result = ProcessLauncher::launch(failure.request);
            EXPECT_EQ(result.error, failure.error) << failure.request.executable;
            // A failed launch must leave no pid that a caller could wait for or signal.
            EXPECT_EQ(result.pid, -1);
        }
    }
}

TEST(ProcessHandle, ExitCodesAndNoSignalAfterTheProcessIsReaped)
{
    struct Case {
        std::string script;
        int signal;
        int expected;
    };
    // A process killed by a signal reports 128 plus its number: 128 + 9 is 137 and 128 + 15 is
    // 143. With exec, sleep takes over the shell's own pid, so the signal reaches the sleeper
    // itself.
    const Case cases[] = {
        {"exit 3", 0, 3},
        {"exit 0", 0, 0},
        {"exec sleep 30", SIGKILL, 137},
        {"exec sleep 30", SIGTERM, 143},
    };
    for (const Case& c : cases) {
        const LaunchResult launched = ProcessLauncher::launch({.executable = "/bin/sh", .arguments = {"-c", c.script}});
        ASSERT_EQ(launched.error, 0);
        auto handle = ProcessHandle::open(launched.pid);
        ASSERT_TRUE(handle);
        EXPECT_EQ(handle->pid(), launched.pid);
        // Zero marks the cases where the script ends by itself.
        if (c.signal != 0) {
            EXPECT_TRUE(handle->sendSignal(c.signal));
        }
        // Waiting does not reap: the exit code is still there to collect two lines below.
        EXPECT_TRUE(handle->waitForEnd(60s));
        EXPECT_TRUE(handle->hasEnded());
        EXPECT_EQ(handle->reap(), c.expected) << c.script;
        // Reaped: the pid may belong to anyone now, and the handle refuses to signal.
        EXPECT_FALSE(handle->sendSignal(0));
        // Even signal 0, which delivers nothing and only asks whether the process exists, is
        // refused, and so is a real one.
        EXPECT_FALSE(handle->sendSignal(SIGKILL));
        // The exit code can be collected once; a second call gives nothing instead of repeating
        // it.
        EXPECT_EQ(handle->reap(), std::nullopt);
    }
}

TEST(ProcessHandle, RunningProcessAndImage)
{
    const LaunchResult launched = ProcessLauncher::launch({.executable = "/bin/sleep", .arguments = {"30"}});
    ASSERT_EQ(launched.error, 0);
    auto handle = ProcessHandle::open(launched.pid);
    ASSERT_TRUE(handle);
    EXPECT_FALSE(handle->hasEnded());
    // The sleep outlasts the 10 ms, so the wait runs out and says the process has not ended.
    EXPECT_FALSE(handle->waitForEnd(10ms));
    EXPECT_TRUE(handle->sendSignal(0));
    // The image is the resolved program: /bin/sleep may be reached through a link.
    EXPECT_EQ(ProcessImage::executablePath(*handle), fs::canonical("/bin/sleep"));

    ASSERT_TRUE(handle->sendSignal(SIGKILL));
    EXPECT_EQ(handle->reap(), 137);
    // Once the process is reaped there is no image to name, and the answer is empty instead of a
    // remembered path.
    EXPECT_EQ(ProcessImage::executablePath(*handle), std::nullopt);

    // Neither value names a single process: kill takes 0 as the caller's own group and -1 as every
    // process it may signal.
    EXPECT_FALSE(ProcessHandle::open(0));
    EXPECT_FALSE(ProcessHandle::open(-1));
}

TEST(ProcessHandle, TheGroupIsSignalledUntilTheLeaderIsReaped)
{
    // The leader ends at once and leaves a member of its group running.
    testsupport::TemporaryFolder folder("group");
    const std::string pidFile = folder.file("member.pid");
    const LaunchResult launched = ProcessLauncher::launch(
        {.executable = "/bin/sh", .arguments = {"-c", "sleep 30 & echo $! > " + pidFile + "; exit 0"}});
    ASSERT_EQ(launched.error, 0);
    auto leader = ProcessHandle::open(launched.pid);
    ASSERT_TRUE(leader);
    // The shell writes the member's pid before it exits, so the file is complete once the leader
    // has ended.
    ASSERT_TRUE(leader->waitForEnd(60s));
    auto member = ProcessHandle::open(std::stoi(testsupport::readFile(pidFile)));
    ASSERT_TRUE(member);
    EXPECT_FALSE(member->hasEnded());

    EXPECT_TRUE(leader->signalGroup(SIGKILL)) << "the ended but unreaped leader still names its group";
    // The member is the shell's child, not this process's, so it is waited for and not reaped
    // here.
    EXPECT_TRUE(member->waitForEnd(60s));
    // The group signal came after the leader had ended, so its exit code is still the script's 0
    // and not 137.
    EXPECT_EQ(leader->reap(), 0);
    EXPECT_FALSE(leader->signalGroup(SIGKILL)) << "reaped: the id may name another group now";
}

TEST(HardwareIdentity, MachineIdWithoutItsLineEnd)
{
    testsupport::TemporaryFolder folder;
    struct Case {
        std::optional<std::string> content;
        std::optional<std::string> expected;
    };
    // One line end is dropped when present. A file with nothing else in it gives no id, just like
    // a missing file, which an absent content stands for.
    const Case cases[] = {
        {"3d1219c7c4c5404aaa1f6d2a48adfda4\n", "3d1219c7c4c5404aaa1f6d2a48adfda4"},
        {"3d1219c7c4c5404aaa1f6d2a48adfda4", "3d1219c7c4c5404aaa1f6d2a48adfda4"},
        {"\n", std::nullopt},
        {"", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        const fs::path file = folder / "machine-id";
        // Removed before each case, so the one without content really finds no file.
        fs::remove(file);
        if (c.content) testsupport::writeFile(file, *c.content);
        EXPECT_EQ(HardwareIdentity::machineId(file), c.expected) << c.content.value_or("<missing>");
    }
}
