#include <gtest/gtest.h>

#include "tests/support/TemporaryFolder.h"
#include "mirvalo_agentd/supervision/ServiceProcess.h"
#include "mirvalo_agentd/supervision/Spawner.h"
#include "mirvalo_agentd/supervision/tests/ChildOutput.h"

#include <csignal>

using namespace mirvalo;
using testsupport::ChildOutput;
namespace fs = std::filesystem;

namespace {

using Line = ChildOutput::Line;

// Starts the test service with this script; its end is awaited by the caller.
std::shared_ptr<ServiceProcess> startService(const std::shared_ptr<ChildOutput>& output, const std::string& script,
    Environment extra = {}, const std::string& id = "svc")
{
    extra.emplace("MIRVALO_TEST_SCRIPT", script);
    return ServiceProcess::start(id, MIRVALO_TEST_SERVICE, "/tmp/bus.sock", extra, output->lineHandler(),
        output->exitHandler());
}

// Runs a script to its end; gives the exit code. Lines are complete once both pipes have
// ended, which the exit alone does not promise: the script's last line names the end.
int runScript(const std::shared_ptr<ChildOutput>& output, const std::string& script, std::size_t lines = 0)
{
    auto process = startService(output, script);
    auto exit = output->waitForExit();
    if (!exit) return -1;
    EXPECT_EQ(exit->process, process);
    if (lines > 0) {
        EXPECT_TRUE(output->waitForLines(lines));
    }
    return exit->code;
}

// Whether `text` is exactly `count` times `c` (without printing megabytes when it is not).
::testing::AssertionResult isRun(const std::string& text, std::size_t count, char c)
{
    if (text == std::string(count, c)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "a line of " << text.size() << " bytes, not " << count << " times '" << c
                                         << "'; it ends with \"" << text.substr(text.size() - std::min<std::size_t>(8, text.size())) << "\"";
}

} // namespace

TEST(ServiceProcess, LinesArriveInOrderPerStreamTagged)
{
    auto output = ChildOutput::make();
    const int code = runScript(output,
        "out:a\\n\\nb\\n;err:e1\\n;out:c\\r\\n;err:\\n\\ne2\\n;out:bad \\xff\\xc3 end\\n;out:last\\n;err:last\\n;"
        "out:no line feed",
        8);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(output->lines("stdout"), (std::vector<Line>{{"stdout", "a"}, {"stdout", "b"}, {"stdout", "c\r"},
                                           {"stdout", "bad \xEF\xBF\xBD\xEF\xBF\xBD end"}, {"stdout", "last"}}));
    EXPECT_EQ(output->lines("stderr"), (std::vector<Line>{{"stderr", "e1"}, {"stderr", "e2"}, {"stderr", "last"}}));
    // The unfinished last line never comes.
    EXPECT_EQ(output->allLines().size(), 8u);
}

TEST(ServiceProcess, LineSplitAcrossWritesComesOnceWhole)
{
    auto output = ChildOutput::make();
    EXPECT_EQ(runScript(output, "out:ab;sleep:50;out:c;sleep:50;out:d\\nnext\\n", 2), 0);
    EXPECT_EQ(output->lines("stdout"), (std::vector<Line>{{"stdout", "abcd"}, {"stdout", "next"}}));
}

TEST(ServiceProcess, OutputWithoutLineFeedIsCutAt64KiB)
{
    auto output = ChildOutput::make();
    EXPECT_EQ(runScript(output, "fill:out:150000:x;out:\\nend\\n;fill:err:200000:y", 7), 0);
    const auto lines = output->lines("stdout");
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_TRUE(isRun(lines[0].text, 65536, 'x'));
    EXPECT_TRUE(isRun(lines[1].text, 65536, 'x'));
    EXPECT_TRUE(isRun(lines[2].text, 150000 - 2 * 65536, 'x'));
    EXPECT_EQ(lines[3].text, "end");
    // Standard error never ended its line: the held bytes came as lines of 64 KiB each, the
    // rest (under 64 KiB, unfinished) is dropped at the end.
    const auto errors = output->lines("stderr");
    ASSERT_EQ(errors.size(), 3u);
    for (const auto& line : errors) EXPECT_TRUE(isRun(line.text, 65536, 'y'));
}

TEST(ServiceProcess, LongLinesAreNotCutInsideACharacter)
{
    auto output = ChildOutput::make();
    // 65535 bytes of "x" then "ñ" (two bytes) crosses the 64 KiB mark inside the character.
    EXPECT_EQ(runScript(output, "fill:out:65535:x;out:\\xc3\\xb1tail\\n", 2), 0);
    const auto lines = output->lines("stdout");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(isRun(lines[0].text, 65535, 'x'));
    EXPECT_EQ(lines[1].text, "\xC3\xB1tail");
}

TEST(ServiceProcess, ExitCodesReachTheCallbackFromTheReaperThread)
{
    struct Case {
        std::string script;
        int expected;
    };
    const Case cases[] = {
        {"exit:0", 0},
        {"exit:3", 3},
        {"raise:9", 137},
        {"raise:15", 143},
    };
    for (const Case& c : cases) {
        auto output = ChildOutput::make();
        auto process = startService(output, c.script, {}, "weather-service");
        auto exit = output->waitForExit();
        ASSERT_TRUE(exit) << c.script;
        EXPECT_EQ(exit->code, c.expected) << c.script;
        EXPECT_EQ(exit->process, process);
        EXPECT_EQ(exit->threadName, "reaper-weather-"); // the 15 bytes a thread name holds
        EXPECT_EQ(output->exitCount(), 1u);
    }
}

TEST(ServiceProcess, SignalReachesThisProcessOnlyWhileItLives)
{
    auto output = ChildOutput::make();
    auto process = startService(output, "ignore:15;out:ready\\n;wait");
    ASSERT_TRUE(output->waitForLines(1));
    EXPECT_TRUE(process->signal(SIGTERM)); // ignored by the service
    EXPECT_TRUE(process->signal(SIGKILL));
    auto exit = output->waitForExit();
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->code, 137);
    // Reaped: the pid is free for others, and the process refuses every signal.
    EXPECT_FALSE(process->signal(SIGKILL));
    EXPECT_FALSE(process->signal(0));
}

TEST(ServiceProcess, ExitIsReportedWhileAChildStillHoldsTheOutput)
{
    auto output = ChildOutput::make();
    // The exit callback names its process even if the creator has not stored it yet.
    std::shared_ptr<ServiceProcess> process = startService(output, "exit:7");
    auto exit = output->waitForExit();
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->process.get(), process.get());
    EXPECT_EQ(exit->process->pid(), process->pid());
    EXPECT_EQ(exit->process->serviceId(), "svc");
}

TEST(ServiceProcess, FreshEnvironmentAndTheExecutablesFolder)
{
    auto output = ChildOutput::make();
    const int code = runScript(output, "report;out:done\\n", 1);
    EXPECT_EQ(code, 0);
    ASSERT_TRUE(output->waitForLines(7));
    std::vector<std::string> environment;
    std::string cwd;
    for (const Line& line : output->lines("stdout")) {
        if (line.text.starts_with("env=")) environment.push_back(line.text.substr(4));
        if (line.text.starts_with("cwd=")) cwd = line.text.substr(4);
    }
    const char* home = std::getenv("HOME");
    const std::vector<std::string> expected{
        std::string("HOME=") + (home ? home : "/tmp"),
        "MIRVALO_BUS_SOCKET=/tmp/bus.sock",
        "MIRVALO_SERVICE_ID=svc",
        std::string("MIRVALO_TEST_SCRIPT=report;out:done\\n"),
        "PATH=/usr/bin:/bin",
    };
    EXPECT_EQ(environment, expected);
    EXPECT_EQ(cwd, fs::canonical(MIRVALO_TEST_SERVICE).parent_path().string());
}

TEST(ServiceProcess, EnvironmentRules)
{
    const Environment agent{{"HOME", "/home/ana"}, {"SECRET", "agent only"}, {"PATH", "/opt/bin"}};
    EXPECT_EQ(ServiceProcess::environment("s", "/r/run/bus.sock", {{"MIRVALO_STATE_DIR", "/r/state/s"}}, agent),
        (Environment{{"HOME", "/home/ana"}, {"MIRVALO_BUS_SOCKET", "/r/run/bus.sock"}, {"MIRVALO_SERVICE_ID", "s"},
            {"MIRVALO_STATE_DIR", "/r/state/s"}, {"PATH", "/usr/bin:/bin"}}));
    EXPECT_EQ(ServiceProcess::environment("s", "b", {{"PATH", "/x"}, {"MIRVALO_SERVICE_ID", "other"}}, {}),
        (Environment{{"HOME", "/tmp"}, {"MIRVALO_BUS_SOCKET", "b"}, {"MIRVALO_SERVICE_ID", "other"}, {"PATH", "/x"}}));
}

TEST(ServiceProcess, SpawnFailureCallsNothing)
{
    auto output = ChildOutput::make();
    EXPECT_THROW(ServiceProcess::start("svc", "/no/such/service", "b", {}, output->lineHandler(), output->exitHandler()),
        SpawnError);
    EXPECT_FALSE(output->waitForExit(std::chrono::seconds(0)));
    EXPECT_TRUE(output->allLines().empty());
}

TEST(ServiceProcess, EndingTheThreadsStopsAReaderThatAChildKeepsOpenAndLetsItsHandlersGo)
{
    testsupport::TemporaryFolder folder;
    const fs::path program = folder / "service";
    // The service leaves a child that holds its output open.
    testsupport::writeFile(program, "#!/bin/sh\nsleep 60 &\necho $! > \"" + (folder / "child").string() +
        "\"\necho started\nexit 0\n");
    fs::permissions(program, fs::perms(0755));

    auto output = ChildOutput::make();
    const auto process = ServiceProcess::start("svc", program, "/tmp/bus.sock", {}, output->lineHandler(),
        output->exitHandler());
    ASSERT_TRUE(output->waitForExit());
    ASSERT_TRUE(output->waitForLines(1));
    const std::weak_ptr<ChildOutput> watched = output;
    output.reset();

    EXPECT_TRUE(ServiceProcess::endThreads(std::chrono::seconds(10)));
    EXPECT_TRUE(watched.expired()); // no handler left
    ::kill(static_cast<pid_t>(std::stol(testsupport::readFile(folder / "child"))), SIGKILL);

    // Services started later are read as before.
    auto later = ChildOutput::make();
    EXPECT_EQ(runScript(later, "out:again\\n", 1), 0);
    EXPECT_EQ(later->lines("stdout"), (std::vector<Line>{{"stdout", "again"}}));
}
