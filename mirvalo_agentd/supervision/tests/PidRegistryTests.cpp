/*
 * Checks the file that lists running service processes, and the clean-up that ends those left over
 * from an earlier run. The first tests write and read the file in a temporary folder. The last one
 * starts real processes, records them, lets reapOrphans() act on the list and reads each exit code
 * afterwards. An entry counts while its pid still runs the recorded executable, so the paths are
 * compared in resolved form. Log lines go to a captured list, where their number is checked as
 * well.
 */
#include <gtest/gtest.h>

#include "MirvaloPlatform/ProcessHandle.h"
#include "MirvaloPlatform/ProcessLauncher.h"
#include "tests/support/TemporaryFolder.h"
#include "mirvalo_agentd/supervision/PidRegistry.h"

#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

using namespace mirvalo;
using testsupport::readFile;
using testsupport::writeFile;
namespace fs = std::filesystem;

namespace {

using Entry = PidRegistry::Entry;

// The agent's logger, writing into a list instead of standard error.
struct CapturedLog {
    // Shared with the sink, which keeps its own copies of the pointers: some tests take the logger
    // from a temporary CapturedLog that is gone before the registry logs.
    std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
    std::shared_ptr<std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();

    Logger logger() const
    {
        Logger logger("net.kelvandor.mirvalo.agentd", "PidRegistry");
        logger.setSink([mutex = mutex, lines = lines](std::string_view line) {
            std::lock_guard lock(*mutex);
            lines->emplace_back(line);
        });
        return logger;
    }

    // The lines that end with `text`.
    std::size_t count(const std::string& text) const
    {
        std::lock_guard lock(*mutex);
        // Compares the end alone, whatever the logger puts before the message.
        return std::count_if(lines->begin(), lines->end(), [&](const std::string& line) { return line.ends_with(text); });
    }
    std::size_t size() const
    {
        std::lock_guard lock(*mutex);
        return lines->size();
    }
};

// A test service started by this test, running until it is ended; the test reaps it.
struct LiveChild {
    ProcessHandle handle;
    std::string executable;
};

// Returns once the child has written a line or closed its output. The path is resolved so that it
// can match the one the registry records.
LiveChild startChild(const std::string& executable, const std::vector<std::string>& arguments)
{
    int fds[2];
    // Close-on-exec keeps the pipe's own descriptors out of the started program.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    const LaunchResult launched =
        ProcessLauncher::launch({.executable = executable, .arguments = arguments, .stdoutFD = fds[1], .stderrFD = 2});
    ::close(fds[1]);
    if (launched.error != 0) throw std::runtime_error("launch");
    // Wait for the child's first line: by then its script has set itself up.
    char byte = 0;
    // Ends at the line feed, at the end of output or on an error. The end of output can show up
    // because this process has closed its own write end; otherwise a child that ends silently
    // would block the test.
    while (::read(fds[0], &byte, 1) == 1 && byte != '\n') {
    }
    ::close(fds[0]);
    // The child has not been reaped yet, so its pid cannot have passed to another process, even if
    // it has already ended.
    return {std::move(*ProcessHandle::open(launched.pid)), fs::canonical(executable).string()};
}

} // namespace

TEST(PidRegistry, RecordAndRemoveRewriteTheWholeList)
{
    testsupport::TemporaryFolder folder;
    const fs::path file = folder / "pids.json";
    CapturedLog log;
    const PidRegistry registry(file, log.logger());

    // Removing from a missing file still writes the list, here an empty one.
    registry.remove("a");
    EXPECT_EQ(readFile(file), "[]");
    EXPECT_FALSE(fs::exists(folder / "pids.json.bak"));

    // Unreadable content counts as an empty list and is replaced by the next record.
    writeFile(file, "not json");
    registry.record("a", 10, "/usr/bin/a");
    EXPECT_EQ(registry.entries(), (std::vector<Entry>{{"a", 10, "/usr/bin/a"}}));
    registry.record("b", 11, "/usr/bin/b");
    registry.record("a", 12, "/usr/bin/a2");
    // Recording "a" again drops its old entry and adds the new one at the end, so b now comes
    // first.
    EXPECT_EQ(registry.entries(), (std::vector<Entry>{{"b", 11, "/usr/bin/b"}, {"a", 12, "/usr/bin/a2"}}));
    registry.remove("b");
    EXPECT_EQ(registry.entries(), (std::vector<Entry>{{"a", 12, "/usr/bin/a2"}}));
    // No temporary or backup file may stay beside the list.
    EXPECT_FALSE(fs::exists(folder / ".pids.json.tmp"));
    EXPECT_FALSE(fs::exists(folder / "pids.json.bak"));
    EXPECT_EQ(log.size(), 0u);
}

TEST(PidRegistry, RecordsTheResolvedExecutable)
{
    testsupport::TemporaryFolder folder;
    fs::create_directory(folder / "real");
    writeFile(folder / "real" / "service", "#!/bin/sh\n");
    fs::create_directory_symlink(folder / "real", folder / "link");
    const PidRegistry registry(folder / "pids.json", CapturedLog().logger());
    // The path goes through the linked folder, but the entry must name the real one, or a later
    // comparison with the running program would fail.
    registry.record("s", 1, (folder / "link" / "service").string());
    EXPECT_EQ(registry.entries().at(0).executablePath, fs::canonical(folder / "real" / "service").string());
}

TEST(PidRegistry, ReadsAnyKeyOrderAndRejectsIncompleteEntries)
{
    testsupport::TemporaryFolder folder;
    const fs::path file = folder / "pids.json";
    const PidRegistry registry(file, CapturedLog().logger());
    // A whole number written as 7.0 is accepted as a pid.
    writeFile(file, R"([{"executablePath": "/x", "pid": 7.0, "serviceId": "s"}])");
    EXPECT_EQ(registry.entries(), (std::vector<Entry>{{"s", 7, "/x"}}));
    // A missing key, a pid too large for 32 bits, an object in place of the list and an empty file
    // each give no entries.
    for (const char* broken : {R"([{"pid": 7, "serviceId": "s"}])", R"([{"pid": 9999999999, "serviceId": "s", "executablePath": "/x"}])",
             R"({"serviceId": "s"})", ""}) {
        writeFile(file, broken);
        EXPECT_TRUE(registry.entries().empty()) << broken;
    }
}

TEST(PidRegistry, ReapOrphansWithoutRegistryCreatesNothing)
{
    testsupport::TemporaryFolder folder;
    const PidRegistry registry(folder / "pids.json", CapturedLog().logger());
    // Unlike remove(), which writes "[]" when there is no file.
    registry.reapOrphans();
    EXPECT_FALSE(fs::exists(folder / "pids.json"));
}

TEST(PidRegistry, ReapOrphansEndsOnlyProcessesStillRunningTheirExecutable)
{
    testsupport::TemporaryFolder folder;
    CapturedLog log;
    const PidRegistry registry(folder / "pids.json", log.logger());

    LiveChild polite = startChild(MIRVALO_TEST_SERVICE, {"out:ready\\n", "wait"});
    // SIGTERM is ignored before "ready" is written, so the signal cannot arrive while it would
    // still end the process.
    LiveChild stubborn = startChild(MIRVALO_TEST_SERVICE, {"ignore:15", "out:ready\\n", "wait"});
    // exec puts sleep in the shell's place under the same pid, so the SIGKILL at the end leaves no
    // child behind.
    LiveChild stranger = startChild("/bin/sh", {"-c", "echo ready; exec sleep 60"});
    // This child has ended and been reaped, so its pid names no process of this test any more.
    const pid_t gonePid = [] {
        LiveChild gone = startChild("/bin/sh", {"-c", "echo ready"});
        (void)gone.handle.reap();
        return gone.handle.pid();
    }();

    registry.record("polite", polite.handle.pid(), polite.executable);
    registry.record("stubborn", stubborn.handle.pid(), stubborn.executable);
    registry.record("stranger", stranger.handle.pid(), polite.executable); // the pid now runs another program
    registry.record("gone", gonePid, polite.executable);

    registry.reapOrphans();

    // The processes are children of this test, so their exit codes wait here until reaped. A
    // signal gives 128 plus its number: 128 + 15 = 143, and 128 + 9 = 137 below.
    EXPECT_EQ(polite.handle.reap(), 143);   // ended by SIGTERM, no SIGKILL after it
    EXPECT_EQ(stubborn.handle.reap(), 137); // ignored SIGTERM, killed after the grace time
    EXPECT_FALSE(stranger.handle.hasEnded());
    // The list is emptied even though the stranger still runs: its entry is dropped, not kept for
    // another try.
    EXPECT_EQ(readFile(folder / "pids.json"), "[]");

    EXPECT_EQ(log.count("reapeando huérfano polite (pid " + std::to_string(polite.handle.pid()) + ")"), 1u);
    EXPECT_EQ(log.count("reapeando huérfano stubborn (pid " + std::to_string(stubborn.handle.pid()) + ")"), 1u);
    EXPECT_EQ(log.count("pid " + std::to_string(stranger.handle.pid()) + " (stranger) ya no es nuestro ejecutable — no se toca"), 1u);
    EXPECT_EQ(log.size(), 3u); // nothing about the pid that was gone

    // The registry left it alone, so the test ends it; otherwise it would sleep on for up to a
    // minute.
    stranger.handle.sendSignal(SIGKILL);
    EXPECT_EQ(stranger.handle.reap(), 137);
}
