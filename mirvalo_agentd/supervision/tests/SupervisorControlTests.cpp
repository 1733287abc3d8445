// The kill switches with "config/control.json", and the development hot-reload watcher.

#include "SupervisorTestSupport.h"

#include <fcntl.h>
#include <sys/stat.h>

namespace mirvalo {
namespace {

using namespace testsupport;

// Derived from the harness root, so it names the same file before and after restartSupervisor.
fs::path controlFile(SupervisorHarness& harness)
{
    return harness.root() / "config" / "control.json";
}

TEST(SupervisorControl, QuarantineIsSavedAndHoldsAcrossABootstrapUntilLiftedInTheFile)
{
    SupervisorHarness harness;
    auto q = harness.makeService("q", object({}));
    auto other = harness.makeService("other", object({}));
    harness.bootstrap({q, other});
    ASSERT_TRUE(harness.waitForRunningProcess("q"));

    // True means the id is known. The service has been stopped by the time the call completes, so
    // the state can be read without waiting.
    EXPECT_TRUE(harness.run(harness.supervisor().quarantine("q")));
    auto entry = harness.entry("q");
    EXPECT_EQ(entry->state, ServiceState::quarantined);
    EXPECT_FALSE(entry->process);
    EXPECT_EQ(entry->lastExitCode, 0) << "stopped through the ordinary stop";
    // Compared as exact text: keys in alphabetical order and no spaces.
    EXPECT_EQ(readFile(controlFile(harness)), R"({"platformDisabled":false,"quarantined":["q"]})");
    EXPECT_EQ(harness.logs().count("q → quarantined (kill switch)"), 1u);
    ASSERT_EQ(harness.events().size(), 1u);
    EXPECT_EQ(harness.events()[0].type, "service.quarantined");
    EXPECT_EQ(harness.events()[0].payload, object({{"id", "q"}}));

    // Refused while quarantined; a second quarantine is answered and announced again.
    harness.run(harness.supervisor().startService("q"));
    EXPECT_EQ(harness.stateOf("q"), ServiceState::quarantined);
    EXPECT_EQ(harness.logs().count("start q bloqueado (cuarentena o kill switch)"), 1u);
    EXPECT_TRUE(harness.run(harness.supervisor().quarantine("q")));
    EXPECT_EQ(harness.events().size(), 2u);
    // An unknown id is answered with false and announces no event.
    EXPECT_FALSE(harness.run(harness.supervisor().quarantine("nadie")));
    EXPECT_EQ(harness.events().size(), 2u);

    // A new start of the agent reads the switch back.
    harness.restartSupervisor();
    harness.bootstrap({q, other});
    EXPECT_EQ(harness.stateOf("q"), ServiceState::quarantined);
    EXPECT_EQ(harness.stateOf("other"), ServiceState::running);
    EXPECT_EQ(harness.run(harness.supervisor().quarantinedServices()), std::vector<std::string>{"q"});
    // Still the single start from the first bootstrap: the second one left the quarantined service
    // alone.
    EXPECT_EQ(harness.bundleOf("q").starts().size(), 1u);

    // Lifted in the file while the agent is down, the service starts again.
    harness.restartSupervisor();
    // Written after the new supervisor exists but before its bootstrap, which is when the switches
    // are read. Spaces and another key order are accepted on reading.
    writeFile(controlFile(harness), R"({"quarantined": [], "platformDisabled": false})");
    harness.bootstrap({q, other});
    EXPECT_TRUE(harness.waitForRunningProcess("q"));
}

// "platformDisabled" is missing, so the whole file is ignored, including its well-formed
// quarantine list. The service named there starts anyway: an unusable file means switches off, not
// everything stopped.
TEST(SupervisorControl, UnusableControlFileLeavesBothSwitchesOff)
{
    SupervisorHarness harness;
    auto a = harness.makeService("a", object({}));
    writeFile(controlFile(harness), R"({"quarantined": ["a"]})");
    harness.bootstrap({a});
    EXPECT_EQ(harness.stateOf("a"), ServiceState::running);
    EXPECT_TRUE(harness.run(harness.supervisor().quarantinedServices()).empty());
    EXPECT_EQ(readFile(controlFile(harness)), R"({"quarantined": ["a"]})") << "neither repaired nor created";
}

TEST(SupervisorControl, PlatformSwitchStopsEverythingAndKeepsItStoppedAcrossABootstrap)
{
    SupervisorHarness harness;
    auto a = harness.makeService("a", object({}));
    // The dependency of b on a is what gives the stop an order to check: the dependent goes first,
    // then what it relies on.
    auto b = harness.makeService("b", object({}), ServiceOptions().dependingOn(ServiceDependency{"a", "^1.0.0", false}));
    harness.bootstrap({a, b});
    ASSERT_TRUE(harness.waitForRunningProcess("b"));

    harness.run(harness.supervisor().disablePlatform());
    EXPECT_EQ(harness.stateOf("a"), ServiceState::stopped);
    EXPECT_EQ(harness.stateOf("b"), ServiceState::stopped);
    EXPECT_LT(harness.logs().indexOf("b detenido (exit 0)"), harness.logs().indexOf("a detenido (exit 0)"));
    EXPECT_EQ(readFile(controlFile(harness)), R"({"platformDisabled":true,"quarantined":[]})");
    // Unlike a quarantine, the platform switch announces no event.
    EXPECT_TRUE(harness.events().empty());
    harness.run(harness.supervisor().startService("a"));
    EXPECT_EQ(harness.stateOf("a"), ServiceState::stopped);

    harness.restartSupervisor();
    harness.bootstrap({a, b});
    // Configured, not stopped: the new supervisor has registered the services but never ran them.
    EXPECT_EQ(harness.stateOf("a"), ServiceState::configured);
    EXPECT_EQ(harness.stateOf("b"), ServiceState::configured);
    EXPECT_TRUE(harness.run(harness.supervisor().isPlatformDisabled()));
    EXPECT_GE(harness.logs().count("plataforma deshabilitada (kill switch) — no se arranca nada"), 1u);

    harness.run(harness.supervisor().enablePlatform());
    EXPECT_EQ(harness.stateOf("a"), ServiceState::running) << "the whole start pass has run";
    EXPECT_EQ(harness.stateOf("b"), ServiceState::running);
    EXPECT_EQ(readFile(controlFile(harness)), R"({"platformDisabled":false,"quarantined":[]})");
}

// Disabling has to cancel the pending restart. If it survived, the service would be started both
// by that restart and by the start pass of enablePlatform.
TEST(SupervisorControl, DisableDuringABackoffThenEnableStartsTheServiceAgain)
{
    SupervisorHarness harness;
    auto flaky = harness.makeService("flaky", object({{"exitAfterMs", 300}, {"exitCode", 1}}),
        ServiceOptions().restarting(restartPolicy({2})));
    harness.installAndStart(flaky);
    // The restart is counted when it is scheduled, before the new process exists. Seeing 1 here
    // therefore means the service is in its waiting time.
    ASSERT_TRUE(eventually([&] { return harness.entry("flaky")->totalRestarts == 1; }));

    // Must come before the platform is enabled: the next process would otherwise exit with 1 after
    // 300 ms again and add starts of its own.
    harness.bundleOf("flaky").setBehaviour(object({}));
    harness.run(harness.supervisor().disablePlatform());
    EXPECT_EQ(harness.stateOf("flaky"), ServiceState::stopped);
    harness.run(harness.supervisor().enablePlatform());
    EXPECT_TRUE(harness.waitForRunningProcess("flaky"));
    EXPECT_EQ(harness.bundleOf("flaky").starts().size(), 2u) << "once by the pass; the old restart stays cancelled";
}

TEST(SupervisorControl, FailedSaveIsLoggedAndTheSwitchStillHolds)
{
    SupervisorHarness harness;
    auto a = harness.makeService("a", object({}));
    harness.bootstrap({a});
    ASSERT_TRUE(harness.waitForRunningProcess("a"));
    fs::create_directories(controlFile(harness)); // nothing can be renamed over a folder

    // The answer is still true although nothing could be written: the switch takes effect in
    // memory and a failed save only adds a log line.
    EXPECT_TRUE(harness.run(harness.supervisor().quarantine("a")));
    // Matches the start of the message only, leaving the system's error text open.
    EXPECT_EQ(harness.logs().containing("no se pudo guardar config/control.json: "), 1u);
    EXPECT_EQ(harness.stateOf("a"), ServiceState::quarantined);
    harness.run(harness.supervisor().startService("a"));
    EXPECT_EQ(harness.stateOf("a"), ServiceState::quarantined);
}

// Sets the modification time of `path` itself (not of what a link points to).
void touch(const fs::path& path, std::chrono::seconds later)
{
    // UTIME_OMIT leaves the access time as it is, and the seconds beside it are then ignored.
    timespec times[2];
    times[0].tv_nsec = UTIME_OMIT;
    // Counted from the present, so 100 gives a date later than that of a file already built, and a
    // later call with 200 exceeds the first.
    times[1].tv_sec = ::time(nullptr) + later.count();
    times[1].tv_nsec = 0;
    // A failed assertion only leaves this helper; the calling test goes on. Not following links
    // keeps the change to this one entry, whose target other bundles may share.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

TEST(SupervisorControl, DevWatcherRestartsARunningServiceOnceWhenItsExecutableIsNewer)
{
    SupervisorHarness harness;
    auto hot = harness.makeService("hot", object({}));
    // The control: watched in the same way but never touched, so it must keep its single start.
    auto cold = harness.makeService("cold", object({}));
    harness.bootstrap({hot, cold});
    ASSERT_TRUE(harness.waitForRunningProcess("hot"));
    harness.run(harness.supervisor().startDevWatcher());

    // The first passes only record what they see.
    harness.run(sleepFor(1500ms));
    EXPECT_EQ(harness.bundleOf("hot").starts().size(), 1u);
    EXPECT_EQ(harness.logs().withMessage("hot-reload: hot recompilado — reiniciando").size(), 0u);

    // A later date restarts the service. Should the watcher's first pass only come after this
    // touch (a loaded machine), it records the date, and a second touch decides.
    const fs::path executable = harness.bundleOf("hot").file("hot");
    touch(executable, std::chrono::seconds(100));
    // The second touch happens only if no restart came within 10 seconds. Its date is later than
    // the first, so it differs from whatever the watcher recorded.
    if (!eventually([&] { return harness.bundleOf("hot").starts().size() == 2; }, 10s)) {
        touch(executable, std::chrono::seconds(200));
        ASSERT_TRUE(eventually([&] { return harness.bundleOf("hot").starts().size() == 2; }));
    }
    ASSERT_TRUE(harness.waitForRunningProcess("hot"));
    // Leaves time for more passes after the restart. A watcher that failed to record the new date
    // would restart the service again and raise the count to 3.
    harness.run(sleepFor(1500ms));
    EXPECT_EQ(harness.bundleOf("hot").starts().size(), 2u) << "once";
    EXPECT_EQ(harness.logs().count("hot-reload: hot recompilado — reiniciando"), 1u);
    EXPECT_EQ(harness.bundleOf("cold").starts().size(), 1u);
    // The reason is logged before the service goes down, and the exit code 0 shows an orderly
    // stop.
    EXPECT_LT(harness.logs().indexOf("hot-reload: hot recompilado — reiniciando"),
        harness.logs().indexOf("hot detenido (exit 0)"));
}

} // namespace
} // namespace mirvalo
