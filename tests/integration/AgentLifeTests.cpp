// The agent's life as a user sees it: start-up on a temporary root, the files it leaves, the
// stop on SIGTERM or SIGINT, and how it treats signals.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "MirvaloPlatform/FileDescriptor.h"
#include "MirvaloPlatform/tests/TemporaryFolder.h"
#include "tests/integration/RunningProgram.h"

using namespace mirvalo;
using testsupport::RunningProgram;
using testsupport::TemporaryFolder;
using testsupport::eventually;
using testsupport::occurrences;
using testsupport::readIfPresent;
namespace fs = std::filesystem;

namespace {

// The value of one "Name:\t<hex>" signal mask of /proc/<pid>/status.
std::uint64_t signalMask(pid_t pid, const std::string& name)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(name + ":", 0) == 0) return std::stoull(line.substr(name.size() + 1), nullptr, 16);
    }
    return 0;
}

bool inMask(std::uint64_t mask, int signal)
{
    return (mask >> (signal - 1)) & 1u;
}

class AgentLife : public ::testing::Test {
protected:
    Environment environment() const
    {
        return {{"HOME", home.path().string()}, {"PATH", "/usr/bin:/bin"},
            {"XDG_DATA_HOME", (home / "data").string()}};
    }

    std::unique_ptr<RunningProgram> startAgent(std::vector<std::string> arguments,
        std::optional<int> stderrFD = std::nullopt) const
    {
        return std::make_unique<RunningProgram>(MIRVALO_AGENTD, arguments, environment(), home.path(), stderrFD);
    }

    std::unique_ptr<RunningProgram> startDev() const
    {
        return startAgent({"--dev", "--root", root.string()});
    }

    // Up: "plataforma arriba" logged and, right after it, the health file written.
    bool waitUntilUp(const RunningProgram& agent) const
    {
        return agent.waitForError("plataforma arriba") &&
               eventually([&] { return fs::exists(root / "run/platform-health"); });
    }

    TemporaryFolder home;
    fs::path root = home / "root";
};

} // namespace

TEST_F(AgentLife, DevStartUpAnnouncesItselfAndWritesItsFiles)
{
    auto agent = startDev();
    ASSERT_TRUE(waitUntilUp(*agent)) << agent->errors();
    const std::string errors = agent->errors();

    const auto starting = errors.find("mirvalo-agentd (dev) arrancando");
    ASSERT_NE(starting, std::string::npos) << errors;
    EXPECT_LT(starting, errors.find("plataforma arriba"));
    EXPECT_NE(errors.find("protocol=1.1.0 root=" + root.string() + " tccDisclaim=false"), std::string::npos) << errors;
    EXPECT_NE(errors.find("services=0 [mirvalo_agentd] plataforma arriba"), std::string::npos) << errors;
    // Development without trust files logs no gate at all.
    EXPECT_EQ(errors.find("gate"), std::string::npos) << errors;

    const std::string pid = std::to_string(agent->pid());
    EXPECT_EQ(testsupport::readFile(root / "run/agentd.pid"), pid);
    const std::string health = testsupport::readFile(root / "run/platform-health");
    EXPECT_TRUE(std::regex_match(health, std::regex(pid + " \\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ"))) << health;
    EXPECT_TRUE(fs::exists(root / "run/audit.sqlite"));
    EXPECT_TRUE(fs::is_socket(root / "run/bus.sock"));
    EXPECT_TRUE(fs::is_directory(root / "secrets"));
}

TEST_F(AgentLife, ProductionWithoutVendorAllowlistStopsBeforeThePidFile)
{
    auto agent = startAgent({"--root", root.string()});
    EXPECT_EQ(agent->waitForExit(), 1);
    const std::string errors = agent->errors();
    EXPECT_EQ(occurrences(errors, "\n"), 2u) << errors;
    EXPECT_NE(errors.find("mirvalo-agentd (prod) arrancando"), std::string::npos) << errors;
    EXPECT_NE(errors.find(" error net.kelvandor.mirvalo.agentd: [mirvalo_agentd] producción exige el gate vendor "
                          "provisionado (vendor/allowlist.json en el root o seed en el bundle)\n"),
        std::string::npos)
        << errors;
    EXPECT_EQ(errors.find("Error:"), std::string::npos) << errors;
    EXPECT_EQ(agent->output(), "");
    EXPECT_FALSE(fs::exists(root / "run/agentd.pid"));
    EXPECT_FALSE(fs::exists(root / "run/bus.sock"));
}

TEST_F(AgentLife, SigtermStopsInOrderOnceWhateverFollows)
{
    auto agent = startDev();
    ASSERT_TRUE(waitUntilUp(*agent)) << agent->errors();
    const std::string health = testsupport::readFile(root / "run/platform-health");

    ASSERT_TRUE(agent->signal(SIGTERM));
    ASSERT_TRUE(agent->signal(SIGTERM));
    ASSERT_TRUE(agent->signal(SIGINT));
    EXPECT_EQ(agent->waitForExit(), 0) << agent->errors();

    const std::string errors = agent->errors();
    EXPECT_EQ(occurrences(errors, "señal recibida — parada ordenada"), 1u) << errors;
    EXPECT_FALSE(fs::exists(root / "run/agentd.pid"));
    EXPECT_FALSE(fs::exists(root / "run/bus.sock"));
    EXPECT_EQ(testsupport::readFile(root / "run/platform-health"), health);
}

TEST_F(AgentLife, CtrlCToTheProcessGroupStopsInOrder)
{
    auto agent = startDev();
    ASSERT_TRUE(waitUntilUp(*agent)) << agent->errors();
    ASSERT_TRUE(agent->signalGroup(SIGINT));
    EXPECT_EQ(agent->waitForExit(), 0) << agent->errors();
    const std::string errors = agent->errors();
    EXPECT_EQ(occurrences(errors, "señal recibida — parada ordenada"), 1u) << errors;
    EXPECT_EQ(errors.find("salió inesperadamente"), std::string::npos) << errors;
    EXPECT_FALSE(fs::exists(root / "run/agentd.pid"));
}

TEST_F(AgentLife, StopSignalsAreCaughtNeverIgnored)
{
    auto agent = startDev();
    ASSERT_TRUE(waitUntilUp(*agent)) << agent->errors();
    const std::uint64_t caught = signalMask(agent->pid(), "SigCgt");
    const std::uint64_t ignored = signalMask(agent->pid(), "SigIgn");
    for (int signal : {SIGTERM, SIGINT, SIGPIPE}) {
        EXPECT_TRUE(inMask(caught, signal)) << signal;
        EXPECT_FALSE(inMask(ignored, signal)) << signal;
    }
}

TEST_F(AgentLife, ALostStandardErrorNeverEndsTheAgent)
{
    int pipeFDs[2];
    ASSERT_EQ(::pipe2(pipeFDs, O_CLOEXEC), 0);
    FileDescriptor reader(pipeFDs[0]);
    FileDescriptor writer(pipeFDs[1]);
    reader = FileDescriptor(); // every log line now meets a pipe without a reader

    auto agent = startAgent({"--dev", "--root", root.string()}, writer.get());
    writer = FileDescriptor();
    ASSERT_TRUE(eventually([&] {
        return fs::exists(root / "run/platform-health") || agent->waitForExit(std::chrono::milliseconds(0));
    }));
    EXPECT_FALSE(agent->waitForExit(std::chrono::milliseconds(200))) << "ended with " << *agent->waitForExit();
    ASSERT_TRUE(agent->signal(SIGTERM));
    EXPECT_EQ(agent->waitForExit(), 0);
    EXPECT_FALSE(fs::exists(root / "run/agentd.pid"));
}
