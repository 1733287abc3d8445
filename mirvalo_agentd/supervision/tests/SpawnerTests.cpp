/*
 * Tests how Spawner::spawn starts a child: what the child inherits and how a failed start is
 * reported. spawnAndRead points both outputs of the test service at one pipe, reads it to the end
 * and collects the exit code; parseReport then splits the text into fields. The first test gives
 * the parent stray descriptors and altered signals beforehand, so anything leaking into the child
 * shows up in its report.
 */
#include <gtest/gtest.h>

#include "MirvaloPlatform/FileIO.h"
#include "MirvaloPlatform/ProcessHandle.h"
#include "tests/support/ProcessTestSupport.h"
#include "tests/support/TemporaryFolder.h"
#include "mirvalo_agentd/supervision/Spawner.h"

#include <csignal>
#include <fcntl.h>
#include <map>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>

using namespace mirvalo;
namespace fs = std::filesystem;

namespace {

// The fixture's "report": key=value lines, env=... lines gathered apart.
struct Report {
    std::map<std::string, std::string> values;
    std::vector<std::string> environment;
};

// Splits at the first equals sign only, so "env=A=1" yields the environment entry "A=1". Lines
// without one are skipped, and a repeated key keeps its last value.
Report parseReport(const std::string& text)
{
    Report report;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        const auto equals = line.find('=');
        if (equals == std::string::npos) continue;
        const std::string key = line.substr(0, equals);
        if (key == "env") report.environment.push_back(line.substr(equals + 1));
        else report.values[key] = line.substr(equals + 1);
    }
    return report;
}

// Spawns the test service with these steps and reads its standard output to the end.
struct Spawned {
    // Stays -1 when reaping yields no exit code, so such an end can't pass for a success.
    int code = -1;
    std::string output;
};

Spawned spawnAndRead(const std::vector<std::string>& steps, const Environment& environment,
    const std::optional<std::string>& workingDirectory)
{
    int fds[2];
    // Close-on-exec keeps the original pipe ends out of the child, which should hold only the
    // copies on its outputs.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_t pid = -1;
    try {
        pid = Spawner::spawn(MIRVALO_TEST_SERVICE, steps, environment, workingDirectory, fds[1], fds[1], false);
    } catch (...) {
        ::close(fds[0]);
        ::close(fds[1]);
        // No child exists at this point, so both ends are closed here before the error goes on to
        // the test.
        throw;
    }
    ::close(fds[1]);
    auto handle = ProcessHandle::open(pid);
    Spawned spawned;
    // The parent's write end is already closed; otherwise the read would never see the end.
    // Reading comes before reaping because a child blocked on a full pipe would never exit.
    spawned.output = readWholeFile(fds[0], "pipe");
    ::close(fds[0]);
    spawned.code = handle->reap().value_or(-1);
    return spawned;
}

// The agent's descriptors without close-on-exec: a socket, a pipe of another child.
class OpenDescriptors {
public:
    OpenDescriptors()
    {
        // Neither the socket nor the pipe is opened with close-on-exec, so a plain fork and exec
        // would pass them on.
        socket_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (::pipe(pipe_) != 0) throw std::runtime_error("pipe");
    }
    ~OpenDescriptors()
    {
        ::close(socket_);
        ::close(pipe_[0]);
        ::close(pipe_[1]);
    }

private:
    int socket_ = -1;
    int pipe_[2] = {-1, -1};
};

} // namespace

TEST(Spawner, ChildInheritsOnlyItsOutputsDefaultSignalsAndAGroupOfItsOwn)
{
    testsupport::TemporaryFolder folder;
    // This and the descriptors below must exist before the spawn and last through it, or there
    // would be nothing to leak.
    testsupport::SignalsIgnoredAndBlocked agentSignals;
    OpenDescriptors agentDescriptors;
    const Spawned spawned = spawnAndRead({"report"}, {{"A", "1"}, {"B", "two words"}}, folder.path().string());
    ASSERT_EQ(spawned.code, 0) << spawned.output;
    const Report report = parseReport(spawned.output);
    EXPECT_EQ(report.values.at("fds"), "1,2"); // no standard input, nothing of the agent's
    EXPECT_EQ(report.values.at("ignored"), "");
    EXPECT_EQ(report.values.at("blocked"), "");
    EXPECT_EQ(report.values.at("ownGroup"), "yes");
    EXPECT_EQ(report.values.at("argv0"), MIRVALO_TEST_SERVICE);
    // The child reports a resolved path, so the expected one is resolved too, in case the
    // temporary folder lies behind a link.
    EXPECT_EQ(report.values.at("cwd"), fs::canonical(folder.path()).string());
    EXPECT_EQ(report.environment, (std::vector<std::string>{"A=1", "B=two words"}));
}

// An empty environment stays empty and isn't filled from the parent's, whereas no working folder
// means the parent's is kept.
TEST(Spawner, EmptyEnvironmentAndNoWorkingFolder)
{
    const Spawned spawned = spawnAndRead({"report", "exit:4"}, {}, std::nullopt);
    EXPECT_EQ(spawned.code, 4);
    const Report report = parseReport(spawned.output);
    EXPECT_TRUE(report.environment.empty());
    EXPECT_EQ(report.values.at("cwd"), fs::current_path().string());
}

TEST(Spawner, FailureDescribesTheProgramAndTheErrorNumber)
{
    try {
        Spawner::spawn("/no/such/program", {}, {}, std::nullopt, 1, 2, true);
        FAIL() << "spawned a missing program";
    } catch (const SpawnError& error) {
        EXPECT_EQ(error.description(), "posix_spawn(/no/such/program) falló: errno 2 (No such file or directory)");
        EXPECT_EQ(error.executable(), "/no/such/program");
        EXPECT_EQ(error.errorNumber(), ENOENT);
    }
    // A bad working folder also reaches the caller as a SpawnError, not as an exit code of a
    // started child.
    EXPECT_THROW(Spawner::spawn(MIRVALO_TEST_SERVICE, {}, {}, "/no/such/folder", 1, 2, false), SpawnError);
    EXPECT_FALSE(Spawner::disclaimAvailable());
}
