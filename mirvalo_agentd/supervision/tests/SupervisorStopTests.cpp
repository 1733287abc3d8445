// Stopping services: the escalation of one stop, a stop between an exit and its restart, and
// the shutdown in reverse dependency order.

#include "SupervisorTestSupport.h"

namespace mirvalo {
namespace {

using namespace testsupport;

ServiceDependency needs(const std::string& id, bool optional = false)
{
    return ServiceDependency{id, "^1.0.0", optional};
}

// Timings under which the answer to "service.stop" and each wait for an exit last an hour
// (the hello time-out too): a stop that returns did so on the exit itself.
SupervisorTimings hourLongWaits()
{
    SupervisorTimings timings =
        timingsFrom({{"MIRVALO_STOP_DEADLINE_MS", "3600000"}, {"MIRVALO_HELLO_TIMEOUT_MS", "3600000"}});
    timings.termGrace = std::chrono::hours(1);
    return timings;
}

TEST(SupervisorStop, ServiceIgnoringStopAndSigtermIsKilledAfterTheDeadlines)
{
    SupervisorHarness harness(timingsFrom({{"MIRVALO_STOP_DEADLINE_MS", "300"}}));
    auto stubborn = harness.makeService("stubborn", object({{"stop", "silent"}, {"ignoreSigterm", true}}));
    harness.bootstrap({stubborn});
    ASSERT_TRUE(harness.waitForRunningProcess("stubborn"));

    harness.run(harness.supervisor().stopService("stubborn"));
    const auto entry = harness.entry("stubborn");
    EXPECT_EQ(entry->state, ServiceState::stopped);
    EXPECT_EQ(entry->lastExitCode, 137);
    EXPECT_FALSE(entry->process);
    const LogCapture& logs = harness.logs();
    const long unanswered = logs.firstContaining({"] stubborn: service.stop no respondió (", ") — SIGTERM"});
    const long killed = logs.indexOf("stubborn: SIGKILL");
    EXPECT_GE(unanswered, 0);
    EXPECT_GT(killed, unanswered);
    EXPECT_EQ(logs.count("stubborn detenido (exit 137)"), 1u);
    EXPECT_TRUE(harness.events().empty()) << "an asked-for stop is no crash";
}

TEST(SupervisorStop, ServiceThatExitsOnTheStopRequestIsNotSignalled)
{
    // "polite" exits after its reply, so the stop's wait finds it still there and the exit wakes
    // it; "abrupt" exits with the request still open, and its exit is handled before or after
    // the request fails. Either way the stop ends on the exit, long before any deadline.
    SupervisorHarness harness(hourLongWaits());
    auto polite = harness.makeService("polite", object({{"stop", "reply-exit"}, {"stopExitCode", 7}}));
    auto abrupt = harness.makeService("abrupt", object({{"stop", "exit"}, {"stopExitCode", 9}}));
    harness.bootstrap({polite, abrupt});
    ASSERT_TRUE(harness.waitForRunningProcess("polite"));
    ASSERT_TRUE(harness.waitForRunningProcess("abrupt"));

    harness.run(harness.supervisor().stopService("polite"));
    harness.run(harness.supervisor().stopService("abrupt"));
    for (const auto& [id, code] : {std::pair{"polite", 7}, std::pair{"abrupt", 9}}) {
        const auto entry = harness.entry(id);
        EXPECT_EQ(entry->state, ServiceState::stopped) << id;
        EXPECT_EQ(entry->lastExitCode, code) << id << ": its own status, not a signal's";
    }
    EXPECT_EQ(harness.logs().count("polite: SIGKILL") + harness.logs().count("abrupt: SIGKILL"), 0u);
    EXPECT_TRUE(harness.logs().withMessage("polite: service.stop no respondió").empty());
    EXPECT_TRUE(harness.supervisor().pidRegistry().entries().empty());

    // Stopping a stopped service does nothing.
    const int notifications = harness.notifications();
    harness.run(harness.supervisor().stopService("polite"));
    EXPECT_EQ(harness.notifications(), notifications);
}

TEST(SupervisorStop, StopEscalatesWhenNoExitComesAndEndsOnTheExitThatFollows)
{
    // Never connected: the request fails at once, the first wait runs out, SIGTERM follows;
    // then the second wait, an hour long, ends on the exit that SIGTERM causes.
    SupervisorTimings timings = hourLongWaits();
    timings.termGrace = 300ms;
    SupervisorHarness harness(timings);
    auto mute = harness.makeService("mute", object({{"hello", false}}));
    harness.installAndStart(mute);
    ASSERT_EQ(harness.stateOf("mute"), ServiceState::starting);
    ASSERT_TRUE(harness.pidOf("mute"));

    harness.run(harness.supervisor().stopService("mute"));
    const auto entry = harness.entry("mute");
    EXPECT_EQ(entry->state, ServiceState::stopped);
    EXPECT_EQ(entry->lastExitCode, 143) << "SIGTERM";
    EXPECT_EQ(harness.logs().count("mute: service.stop no respondió (cliente no conectado: mute) — SIGTERM"), 1u);
    EXPECT_EQ(harness.logs().count("mute: SIGKILL"), 0u);
}

TEST(SupervisorStop, StopDuringABackoffLeavesTheServiceStoppedForGood)
{
    SupervisorHarness harness;
    auto crashy = harness.makeService("crashy", object({{"exitAfterMs", 300}, {"exitCode", 2}}),
        ServiceOptions().restarting(restartPolicy({1})));
    harness.installAndStart(crashy);
    ASSERT_TRUE(eventually([&] {
        auto entry = harness.entry("crashy");
        return entry && entry->totalRestarts == 1;
    }));
    // Between the exit and the restart: no process, the state it had.
    const auto waiting = harness.entry("crashy");
    ASSERT_FALSE(waiting->process);
    ASSERT_NE(waiting->state, ServiceState::stopped);

    harness.run(harness.supervisor().stopService("crashy"));
    EXPECT_EQ(harness.stateOf("crashy"), ServiceState::stopped);
    // Well past the backoff, nothing came back.
    harness.run(sleepFor(2500ms));
    EXPECT_EQ(harness.stateOf("crashy"), ServiceState::stopped);
    EXPECT_EQ(harness.bundleOf("crashy").starts().size(), 1u);

    // An explicit start still works.
    harness.bundleOf("crashy").setBehaviour(object({}));
    harness.run(harness.supervisor().startService("crashy"));
    EXPECT_TRUE(harness.waitForRunningProcess("crashy"));
}

TEST(SupervisorStop, ShutdownStopsLevelByLevelInReverseThenTheRestById)
{
    SupervisorHarness harness;
    auto a = harness.makeService("a", object({}));
    auto b = harness.makeService("b", object({}), ServiceOptions().dependingOn(needs("a")));
    auto c = harness.makeService("c", object({}), ServiceOptions().dependingOn(needs("a")));
    auto z = harness.makeService("z", object({}));
    auto lateStarter = harness.makeService("m", object({}), ServiceOptions().onDemand());
    harness.bootstrap({a, b, c, lateStarter});
    harness.run(harness.supervisor().addService(z));
    harness.run(harness.supervisor().startService("z"));
    harness.run(harness.supervisor().startService("m"));
    for (const char* id : {"a", "b", "c", "z", "m"}) ASSERT_TRUE(harness.waitForRunningProcess(id)) << id;
    EXPECT_EQ(harness.run(harness.supervisor().startupLevels()),
        (std::vector<std::vector<std::string>>{{"a", "m"}, {"b", "c"}}));

    harness.run(harness.supervisor().shutdown());
    const LogCapture& logs = harness.logs();
    std::vector<long> order;
    for (const char* id : {"b", "c", "a", "m", "z"}) order.push_back(logs.indexOf(std::string(id) + " detenido (exit 0)"));
    for (std::size_t i = 0; i < order.size(); ++i) {
        EXPECT_GE(order[i], 0) << i;
        if (i > 0) {
            EXPECT_GT(order[i], order[i - 1]) << i;
        }
    }

    // After the shutdown nothing is restarted: an exit is a stop.
    harness.run(harness.supervisor().startService("a"));
    ASSERT_TRUE(harness.waitForRunningProcess("a"));
    ::kill(*harness.pidOf("a"), SIGKILL);
    ASSERT_TRUE(harness.waitForState("a", ServiceState::stopped));
    EXPECT_EQ(harness.entry("a")->totalRestarts, 0);
    EXPECT_TRUE(harness.events().empty());
}

TEST(SupervisorStop, OrderlyStopAlsoEndsABlockedServiceThatStillRuns)
{
    SupervisorHarness harness;
    // "a" runs; "b", installed later, closes a cycle with it, and the next start pass blocks both.
    auto a = harness.makeService("a", object({{"record", true}}), ServiceOptions().dependingOn(needs("b", true)));
    auto b = harness.makeService("b", object({}), ServiceOptions().dependingOn(needs("a")));
    harness.bootstrap({a});
    ASSERT_TRUE(harness.waitForRunningProcess("a"));
    const pid_t pid = *harness.pidOf("a");
    harness.run(harness.supervisor().addService(b));
    harness.run(harness.supervisor().enablePlatform());
    ASSERT_EQ(harness.stateOf("a"), ServiceState::blocked);
    ASSERT_EQ(harness.pidOf("a"), pid) << "blocking does not stop a process";

    harness.run(harness.supervisor().shutdown());
    const auto entry = harness.entry("a");
    EXPECT_FALSE(entry->process);
    EXPECT_EQ(entry->lastExitCode, 0);
    EXPECT_EQ(entry->state, ServiceState::stopped);
    EXPECT_NE(::kill(pid, 0), 0) << "the process is gone";
}

} // namespace
} // namespace mirvalo
