/*
 * Checks how the repair of the agent's registration decides where a restarted agent came from, and
 * what the tool prints, records and calls for each answer. The first tests call agentPid and
 * awaitRespawn in this process, where RespawnFixture supplies a temporary root and a ScriptedClock
 * whose pauses take no real time and can change files between two looks. The later tests run the
 * tool as a program on an InstallationFixture, with a shell hook playing the restart. They then
 * compare the output lines, the JSON record under "run" and the list of launch calls.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <sys/wait.h>
#include <unistd.h>

#include "mirvaloctl/RepairRegistration.h"
#include "mirvaloctl/tests/InstallationTestSupport.h"
#include "tests/support/Eventually.h"

using namespace mirvalo;
using namespace std::chrono_literals;
using mirvaloctl::RepairRegistration;
using mirvaloctl::RespawnClock;
using testsupport::InstallationFixture;
using testsupport::linesOf;
using testsupport::readFile;
using testsupport::TemporaryFolder;
using testsupport::writeFile;
namespace fs = std::filesystem;
using Origin = RepairRegistration::Origin;

namespace {

// Monotonic time that passes only through the check's own pauses; `onPause`
// sees the time passed after each.
class ScriptedClock final : public RespawnClock {
public:
    // Does nothing by default, so a test that needs no event during the wait can leave it alone.
    std::function<void(std::chrono::milliseconds)> onPause = [](auto) {};
    std::chrono::milliseconds passed {0};

    TimePoint now() override { return TimePoint() + passed; }
    void sleep(std::chrono::milliseconds pause) override
    {
        // Time moves before the hook runs, so a file the hook writes at 3 s is there for the first
        // look made at 3 s.
        passed += pause;
        onPause(passed);
    }
};

// Gives a pid that belonged to a real process and no longer does. The waitpid matters: an unreaped
// child stays a zombie, and a signal 0 sent to it would still succeed as if it were alive.
pid_t deadPid()
{
    const pid_t child = ::fork();
    // _exit skips the exit handlers and stream buffers inherited from the test process, which
    // would otherwise run or be flushed twice.
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);
    return child;
}

// One wait on a fresh root. Files are placed before await, or during it through clock.onPause;
// clock.passed then tells how long the wait took.
struct RespawnFixture {
    TemporaryFolder root {"respawn"};
    ScriptedClock clock;
    RespawnFixture() { fs::create_directories(root / "run"); }
    void pidFile(const std::string& text) { writeFile(root / "run/agentd.pid", text); }
    void growBreadcrumb() { writeFile(root / "run/respawned-from-cache.log", "2026-01-01T00:00:00Z /cache\n"); }
    // The clock is lent, not copied, so the time added during the wait can be read afterwards.
    Origin await() { return RepairRegistration::awaitRespawn(root.path(), 0, clock); }
};

} // namespace

TEST(RepairRegistrationTests, PidFileTextsNameALivePidOnlyWhenWellFormed)
{
    // White space around the number and a single plus sign are accepted. 2147483647 is the largest
    // 32-bit pid, and 2147483648 must be refused rather than wrap to a negative number.
    const std::vector<std::pair<std::string, std::optional<pid_t>>> cases {{"42", 42}, {" 42\n", 42}, {"\t+7\r\n", 7},
        {"2147483647", 2147483647}, {"0", std::nullopt}, {"-5", std::nullopt}, {"abc", std::nullopt},
        {"", std::nullopt}, {"4 2", std::nullopt}, {"42abc", std::nullopt}, {"2147483648", std::nullopt},
        {"+", std::nullopt}, {"++4", std::nullopt}, {"+-4", std::nullopt}};
    for (const auto& [text, pid] : cases) EXPECT_EQ(RepairRegistration::agentPid(text), pid) << "'" << text << "'";
}

TEST(RepairRegistrationTests, AnAgentThatNeverComesBackEndsTheWaitAfterThirtySeconds)
{
    // 0 and -5 must not reach kill as they are: it takes zero and negative numbers as process
    // groups, so a probe could succeed with no such agent running.
    for (const std::string& text : std::vector<std::string> {"0", "-5", "abc", std::to_string(deadPid()), ""}) {
        RespawnFixture fixture;
        // A text that is empty writes no file, so that round waits on an absent pid file.
        if (!text.empty()) fixture.pidFile(text);
        EXPECT_EQ(fixture.await(), Origin::notReturned) << text;
        // The equality is exact because only the scripted pauses move the clock: a wait that gave
        // up one pause early or late fails here.
        EXPECT_EQ(fixture.clock.passed, 30s) << text;
    }
}

TEST(RepairRegistrationTests, TheBreadcrumbDecidesBeforeAndWhileTheAgentSettles)
{
    {
        // Grown before any live agent: from the cache at once.
        RespawnFixture fixture;
        fixture.growBreadcrumb();
        EXPECT_EQ(fixture.await(), Origin::fromCache);
        // Zero means the breadcrumb is looked at before the first pause.
        EXPECT_EQ(fixture.clock.passed, 0ms);
    }
    {
        // A live agent, and the breadcrumb grows 3 s later: caught inside the
        // settling time.
        RespawnFixture fixture;
        // The test's own pid is certain to be alive for the whole wait.
        fixture.pidFile(std::to_string(::getpid()));
        // The hook compares for equality, so it fires only if a pause ends at exactly 3 s. With a
        // polling step that skips that moment the breadcrumb would never grow, and the wait would
        // end as fromInstall.
        fixture.clock.onPause = [&](auto passed) {
            if (passed == 3s) fixture.growBreadcrumb();
        };
        EXPECT_EQ(fixture.await(), Origin::fromCache);
        EXPECT_EQ(fixture.clock.passed, 3s);
    }
    {
        // A live agent and a quiet breadcrumb: from the installation once the 5 s
        // have passed.
        RespawnFixture fixture;
        fixture.pidFile(std::to_string(::getpid()) + "\n");
        EXPECT_EQ(fixture.await(), Origin::fromInstall);
        EXPECT_EQ(fixture.clock.passed, 5s);
    }
    {
        // The settling time starts just before the 30 s are up and runs past them.
        RespawnFixture fixture;
        fixture.clock.onPause = [&](auto passed) {
            // 29.8 s is still inside the 30 s limit. The agent then gets its full 5 s to settle,
            // so the wait ends at 29.8 + 5 = 34.8 s instead of being cut at 30 s.
            if (passed == 29800ms) fixture.pidFile(std::to_string(::getpid()));
        };
        EXPECT_EQ(fixture.await(), Origin::fromInstall);
        EXPECT_EQ(fixture.clock.passed, 34800ms);
    }
}

TEST(RepairRegistrationTests, FromABuildFolderTheRepairIsSkippedWithoutStrategy)
{
    InstallationFixture fixture;
    // No tool path is given, so the one from the build folder runs, which lies in no .app.
    auto result = fixture.runTool({"repair-registration", "--root", fixture.rootText()});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(linesOf(result.output),
        (std::vector<std::string> {"· repair-registration: running — reparación en curso",
            "· repair-registration: skipped — no corro desde un .app (dev) "
            "— nada que reparar"}));
    const JSONValue record = testsupport::json(readFile(fixture.root / "run/registration-repair.json"));
    EXPECT_EQ(*record.find("outcome")->stringValue(), "skipped");
    // A skipped repair leaves the key out altogether; find answers null for a missing key.
    EXPECT_EQ(record.find("strategy"), nullptr);
    EXPECT_TRUE(MirvaloJSON::parseDate(*record.find("at")->stringValue()));
    // The missing call log shows that neither a registration nor a restart was tried.
    EXPECT_FALSE(fs::exists(fixture.launchFolder / "calls.log"));

    // Without a "run" folder the lines still come, and no file and no folder is
    // made.
    fs::remove_all(fixture.root / "run");
    result = fixture.runTool({"repair-registration", "--root", fixture.rootText()});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(linesOf(result.output).size(), 2u);
    EXPECT_FALSE(fs::exists(fixture.root / "run"));
}

// The restart starts the real agent on the root (stopping the one before), as the service manager would.
TEST(RepairRegistrationTests, AnAgentBackFromTheInstallationIsRepairedByRegister)
{
    InstallationFixture fixture;
    const std::string tool = fixture.appTool();
    const std::string pidFile = fixture.file("run/agentd.pid");
    // The old agent is killed and its pid file awaited until it is gone, so the new agent does not
    // start beside the old one. setsid, the redirections and the final & detach the new agent,
    // letting the hook return while it keeps running.
    fixture.kickstartHook("P='" + pidFile
        + "'\nif [ -f \"$P\" ]; then kill $(cat \"$P\"); while [ -f \"$P\" ]; do sleep 0.1; " + "done; fi\nHOME='"
        + fixture.folder.file("") + "' setsid '" + MIRVALO_AGENTD + "' --dev --root '" + fixture.rootText()
        + "' </dev/null >/dev/null 2>&1 &");
    // Stops the agent the hook left running, however the test ends. It is declared after the
    // fixture and so destroyed first, while the folder with the pid file still exists.
    struct StopsAgent {
        std::string pidFile;
        ~StopsAgent()
        {
            // The overload with an error code reports failure without throwing, which a destructor
            // must not do.
            std::error_code error;
            if (!fs::exists(pidFile, error)) return;
            const auto pid = RepairRegistration::agentPid(readFile(pidFile));
            if (!pid || ::kill(*pid, SIGTERM) != 0) return;
            // Signal 0 only asks whether the process exists. Waiting for its end keeps the agent
            // from writing into the folder while the fixture removes it.
            testsupport::eventually([&] { return ::kill(*pid, 0) != 0; }, 20s);
        }
    } stops {pidFile};

    auto result = fixture.runTool({"repair-registration", "--root", fixture.rootText()}, tool);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(linesOf(result.output).back(), "· repair-registration: repaired — register() bastó");
    auto record = testsupport::json(readFile(fixture.root / "run/registration-repair.json"));
    EXPECT_EQ(*record.find("strategy")->stringValue(), "register");
    // Exactly one registration and then one restart: an escalation would have added further calls.
    EXPECT_EQ(fixture.calls(),
        (std::vector<std::string> {"register net.kelvandor.mirvalo.agentd.plist",
            "kickstart -k " + fixture.target("net.kelvandor.mirvalo.agentd")}));

    // A registration that reported a failure is only a note.
    writeFile(fixture.launchFolder / "net.kelvandor.mirvalo.agentd.plist.register-error", "E");
    // The agent of the first run is still up, so this restart takes the hook's kill branch, which
    // the first one had no pid file for.
    result = fixture.runTool({"repair-registration", "--root", fixture.rootText()}, tool);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(linesOf(result.output).back(), "· repair-registration: repaired — register() bastó (aunque reportó: E)");
}

TEST(RepairRegistrationTests, ARespawnThroughTheCacheEscalatesOnce)
{
    const std::string escalation = "· register() no refrescó el bookmark — escalo a unregister+register";
    // One ending of the escalation. launchFiles maps file names in the launch folder to their
    // contents, which set the faked error or status; last is the expected final line and
    // kickstarts the expected number of restarts.
    struct Case {
        std::string name;
        std::string secondKickstart; // what the hook does the second time
        std::map<std::string, std::string> launchFiles;
        std::string last;
        std::size_t kickstarts;
    };
    const std::string growth = "echo x >> \"$R/run/respawned-from-cache.log\"";
    // Writes the pid of the test process, so the tool finds a live agent with no agent started.
    const std::string live = "echo " + std::to_string(::getpid()) + " > \"$R/run/agentd.pid\"";
    // The first two cases stop at the renewed registration and so count one restart. The other two
    // get past it and restart a second time, which decides between repaired and failed.
    const std::vector<Case> cases {
        {"unregister fails", growth, {{"net.kelvandor.mirvalo.agentd.plist.unregister-error", "U"}},
            "· repair-registration: failed — unregister+register lanzó: U (estado "
            "1)",
            1},
        {"needs approval", growth, {{"net.kelvandor.mirvalo.agentd.plist.register-status", "2"}},
            "· repair-registration: failed — re-registro en estado 2 — puede exigir "
            "re-aprobación humana",
            1},
        {"from install", live, {}, "· repair-registration: repaired — bookmark rehecho", 2},
        {"from cache again", growth, {},
            "· repair-registration: failed — el respawn sigue viniendo del caché "
            "tras rehacer el registro",
            2},
    };
    for (const Case& c : cases) {
        InstallationFixture fixture;
        const std::string tool = fixture.appTool();
        // These files must be in place before the tool runs. The hook set next tells its calls
        // apart by the marker "once": the first call creates it and grows the breadcrumb, later
        // calls find it.
        for (const auto& [name, text] : c.launchFiles) writeFile(fixture.launchFolder / name, text);
        // The first restart goes through the cache; the second does what the case
        // says.
        fixture.kickstartHook("R='" + fixture.rootText() + "'\nif [ -e \"$R/once\" ]; then " + c.secondKickstart
            + "; else touch \"$R/once\"; " + growth + "; fi");
        auto result = fixture.runTool({"repair-registration", "--root", fixture.rootText()}, tool);
        // A failed repair also exits with 0; the outcome is told by the last line and the record.
        EXPECT_EQ(result.status, 0) << c.name;
        const auto lines = linesOf(result.output);
        // Has to stop the test on a mismatch, since the next checks index into the lines.
        ASSERT_EQ(lines.size(), 3u) << c.name << result.output;
        EXPECT_EQ(lines[1], escalation) << c.name;
        EXPECT_EQ(lines[2], c.last) << c.name;
        const auto record = testsupport::json(readFile(fixture.root / "run/registration-repair.json"));
        EXPECT_EQ(*record.find("strategy")->stringValue(), "unregister+register") << c.name;
        std::size_t kickstarts = 0;
        for (const std::string& call : fixture.calls()) kickstarts += call.starts_with("kickstart") ? 1 : 0;
        EXPECT_EQ(kickstarts, c.kickstarts) << c.name;
    }
}

TEST(RepairRegistrationTests, AnAgentThatStaysAwayFailsAfterOneWait)
{
    InstallationFixture fixture;
    const std::string tool = fixture.appTool();
    // The restart reports success but brings no agent and no breadcrumb. ScriptedClock lives in
    // the test process and cannot reach the tool, so this wait takes real time.
    fixture.kickstartHook("exit 0");
    auto result = fixture.runTool({"repair-registration", "--root", fixture.rootText()}, tool);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(linesOf(result.output).back(),
        "· repair-registration: failed — el agente no volvió tras el "
        "rebote de verificación (register)");
    // One registration and one restart: an agent that stays away does not lead to
    // unregister+register.
    EXPECT_EQ(fixture.calls().size(), 2u);
}
