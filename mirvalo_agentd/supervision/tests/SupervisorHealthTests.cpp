// Health pings, unexpected exits and the restart policy.

#include "SupervisorTestSupport.h"

#include "mirvalo_agentd/supervision/CrashReports.h"

#include <cstdlib>
#include <sys/stat.h>

namespace mirvalo {
namespace {

using namespace testsupport;

// Runs the supervisor in a harness with real child processes and checks how it reacts when a
// service stops answering pings or exits unasked. A JSON object sets how each test process
// behaves, and options set its restart policy. Pings and exits are handled asynchronously, so the
// tests poll until a state or count is reached, then compare log order, events and number of
// starts. The copying of crash reports is checked both through a crashing service and by direct
// calls. A service without an entry counts as -1 restarts, so polling for a real count cannot end
// on it.
std::int64_t restartsOf(SupervisorHarness& harness, const std::string& id)
{
    auto entry = harness.entry(id);
    return entry ? entry->totalRestarts : -1;
}

TEST(SupervisorHealth, UnansweredPingsDegradeAtThreeKillAtSixAndTheServiceComesBack)
{
    SupervisorHarness harness(timingsFrom({{"MIRVALO_HEALTH_INTERVAL_MS", "100"}}));
    // Every ping fails and the backoff is one second. At 100 ms a ping, degraded lasts only from
    // the third miss to the sixth, about 300 ms, before the kill.
    auto sick = harness.makeService("sick", object({{"ping", "error"}}), ServiceOptions().restarting(restartPolicy({1})));
    harness.bootstrap({sick});

    ASSERT_TRUE(harness.waitForState("sick", ServiceState::degraded));
    ASSERT_TRUE(eventually([&] { return restartsOf(harness, "sick") == 1; }));
    ASSERT_TRUE(eventually([&] { return harness.logs().withMessage("running").size() >= 2; }))
        << "respawned after its backoff and running again";
    // The second process fails its pings too, but a third start needs six more misses and another
    // second of backoff, so two is still the count here.
    EXPECT_EQ(harness.bundleOf("sick").starts().size(), 2u);

    const LogCapture& logs = harness.logs();
    const long third = logs.indexOf("sick: health.ping sin respuesta (3)");
    const long degraded = logs.indexOf("sick → degraded");
    const long sixth = logs.indexOf("sick: health.ping sin respuesta (6)");
    const long killed = logs.indexOf("sick: salud irrecuperable — restart forzado");
    const long exited = logs.indexOf("sick salió inesperadamente (exit 137)");
    const long scheduled = logs.indexOf("sick: restart #1 en 1s");
    // indexOf gives -1 for a line that is not there. Once this one is known to exist, each later
    // "greater than" also proves that its own line was logged.
    EXPECT_GE(third, 0);
    EXPECT_GT(degraded, third);
    EXPECT_LT(degraded, logs.indexOf("sick: health.ping sin respuesta (4)"));
    EXPECT_GT(sixth, degraded);
    EXPECT_GT(killed, sixth);
    EXPECT_GT(exited, killed);
    EXPECT_GT(scheduled, exited);

    const std::vector<RecordedEvent> events = harness.events();
    ASSERT_FALSE(events.empty());
    // Only the first event is compared, because the service stays sick and may crash again
    // meanwhile. The exit code 137 is 128 plus 9, the number of SIGKILL.
    EXPECT_EQ(events[0].type, "service.crashed");
    EXPECT_EQ(events[0].payload, object({{"id", "sick"}, {"exitCode", 137}}));
}

TEST(SupervisorHealth, AnsweredPingBringsADegradedServiceBack)
{
    SupervisorHarness harness(timingsFrom({{"MIRVALO_HEALTH_INTERVAL_MS", "100"}}));
    // Three failed pings are just enough to reach degraded; the fourth is answered, well before
    // the sixth miss that would kill the process.
    auto shaky = harness.makeService("shaky", object({{"ping", "error"}, {"pingErrors", 3}}));
    harness.bootstrap({shaky});

    ASSERT_TRUE(eventually([&] { return harness.logs().count("shaky recuperado → running") == 1; }));
    EXPECT_EQ(harness.stateOf("shaky"), ServiceState::running);
    EXPECT_EQ(harness.entry("shaky")->healthMisses, 0);
    EXPECT_EQ(harness.logs().count("shaky → degraded"), 1u);
    // One start shows that the recovery came from the same process and not from a restart.
    EXPECT_EQ(harness.bundleOf("shaky").starts().size(), 1u);
}

// MIRVALO_CRASH_REPORTS_DIR for the length of a test, set before any thread of it starts.
class CrashReportsFolder {
public:
    CrashReportsFolder() { ::setenv("MIRVALO_CRASH_REPORTS_DIR", folder_.path().c_str(), 1); }
    // The body runs before folder_ is destroyed, so the variable does not name a deleted folder.
    ~CrashReportsFolder() { ::unsetenv("MIRVALO_CRASH_REPORTS_DIR"); }
    const fs::path& path() const { return folder_.path(); }

private:
    TemporaryFolder folder_;
};

TEST(SupervisorHealth, CrashingServiceRestartsWithItsBackoffAndEndsFailed)
{
    CrashReportsFolder reports;
    writeFile(reports.path() / "crashy-2026-12-17.ips", "informe");
    writeFile(reports.path() / "otro-2026-12-17.ips", "informe");
    {
        // The inner scope destroys the harness before the variable is unset and the reports folder
        // is removed.
        SupervisorHarness harness;
        // Backoffs of 0 s and 1 s, and a limit of three failures: the first exit restarts at once,
        // the second after a second, and the third opens the breaker. That makes three starts but
        // only two restarts.
        auto crashy = harness.makeService("crashy", object({{"exitAfterMs", 200}, {"exitCode", 3}}),
            ServiceOptions().restarting(restartPolicy({0, 1}, 3)));
        harness.installAndStart(crashy);

        ASSERT_TRUE(harness.waitForState("crashy", ServiceState::failed));
        const auto entry = harness.entry("crashy");
        EXPECT_EQ(entry->totalRestarts, 2);
        EXPECT_EQ(entry->lastExitCode, 3);
        EXPECT_EQ(entry->failureTimestamps.size(), 3u);
        EXPECT_EQ(harness.bundleOf("crashy").starts().size(), 3u);

        const LogCapture& logs = harness.logs();
        EXPECT_EQ(logs.count("crashy: restart #1 en 0s"), 1u);
        EXPECT_EQ(logs.count("crashy: restart #2 en 1s"), 1u);
        EXPECT_EQ(logs.count("crashy → failed (circuit breaker: 3 fallos en 600s)"), 1u);

        const std::vector<RecordedEvent> events = harness.events();
        ASSERT_EQ(events.size(), 4u);
        // The same report is named at each of the three crashes, although it is copied only once:
        // a copy that already exists does not take it off the list.
        const JSONValue withReport = object({{"id", "crashy"}, {"exitCode", 3},
            {"crashReports", JSONValue(JSONValue::Array{"crashy-2026-12-17.ips"})}});
        for (int crash = 0; crash < 3; ++crash) {
            EXPECT_EQ(events[crash].type, "service.crashed");
            EXPECT_EQ(events[crash].payload, withReport);
        }
        EXPECT_EQ(events[3].type, "service.failed");
        EXPECT_EQ(events[3].payload, object({{"id", "crashy"}, {"failures", 3}}));
        EXPECT_EQ(readFile(harness.root() / "run" / "crash-reports" / "crashy-2026-12-17.ips"), "informe");
        EXPECT_FALSE(fs::exists(harness.root() / "run" / "crash-reports" / "otro-2026-12-17.ips"));

        // An explicit start brings a failed service back, its failures kept.
        harness.run(harness.supervisor().startService("crashy"));
        // The entry was already failed before this start, so waiting for the fourth start first
        // keeps the next wait from ending on the old state.
        ASSERT_TRUE(eventually([&] { return harness.bundleOf("crashy").starts().size() == 4; }));
        ASSERT_TRUE(harness.waitForState("crashy", ServiceState::failed));
        // The three earlier failures still count, so the fourth exit is over the limit at once and
        // brings no restart.
        EXPECT_EQ(harness.logs().count("crashy → failed (circuit breaker: 4 fallos en 600s)"), 1u);
    }
}

TEST(SupervisorHealth, ModeNeverFailsAtTheFirstExitEvenWithStatusZero)
{
    SupervisorHarness harness;
    // The backoff and the limit of five play no part under this mode: one exit is enough, and
    // status 0 counts as a failure like any other.
    auto once = harness.makeService("once", object({{"exitAfterMs", 100}, {"exitCode", 0}}),
        ServiceOptions().restarting(restartPolicy({1}, 5, RestartPolicy::Mode::never)));
    harness.installAndStart(once);

    ASSERT_TRUE(harness.waitForState("once", ServiceState::failed));
    EXPECT_EQ(harness.entry("once")->totalRestarts, 0);
    const std::vector<RecordedEvent> events = harness.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].payload, object({{"id", "once"}, {"exitCode", 0}})) << "no crash report folder: no list";
    EXPECT_EQ(events[1].payload, object({{"id", "once"}, {"failures", 1}}));
}

// Sets the modification time, which lets a test make a report old without waiting.
void setAge(const fs::path& file, std::chrono::seconds age)
{
    fs::last_write_time(file, fs::file_time_type::clock::now() - age);
}

TEST(SupervisorCrashReports, RecentReportsOfTheExecutableAreCopiedAndNamed)
{
    TemporaryFolder system;
    TemporaryFolder root;
    writeFile(system.path() / "svc_2026-12-17.ips", "nuevo");
    writeFile(system.path() / "svc_2026-12-16.ips", "viejo");
    writeFile(system.path() / "otro_2026-12-17.ips", "ajeno");
    // The match on the executable's name is case-sensitive, so this fresh file must stay out of
    // the result.
    writeFile(system.path() / "SVC_2026-12-17.ips", "mayúsculas");
    setAge(system.path() / "svc_2026-12-17.ips", 10s);
    setAge(system.path() / "svc_2026-12-16.ips", 301s);
    // A copy already there is kept, and the report still named.
    writeFile(root.path() / "run" / "crash-reports" / "svc_2026-12-17.ips", "copia anterior");
    // Only regular files: a link named like a report (to a fresh file) and a folder are neither copied nor named.
    writeFile(root.path() / "secreto", "no debe salir");
    fs::create_symlink(root.path() / "secreto", system.path() / "svc_enlace.ips");
    fs::create_directory(system.path() / "svc_carpeta.ips");

    // The report of 10 s is named and the one of 301 s is not, so the age limit lies between the
    // two.
    EXPECT_EQ(CrashReports::recent("svc", root.path(), system.path()), std::vector<std::string>{"svc_2026-12-17.ips"});
    EXPECT_EQ(readFile(root.path() / "run" / "crash-reports" / "svc_2026-12-17.ips"), "copia anterior");
    for (const char* absent : {"svc_2026-12-16.ips", "svc_enlace.ips", "svc_carpeta.ips"})
        EXPECT_FALSE(fs::exists(fs::symlink_status(root.path() / "run" / "crash-reports" / absent))) << absent;

    // A folder that does not exist, or none given, yields an empty list and no exception.
    EXPECT_TRUE(CrashReports::recent("svc", root.path(), system.path() / "ausente").empty());
    EXPECT_TRUE(CrashReports::recent("svc", root.path(), std::nullopt).empty());
}

TEST(SupervisorHealth, LateExitOfAnEarlierProcessChangesNothing)
{
    SupervisorHarness harness;
    auto service = harness.makeService("svc", object({}));
    harness.bootstrap({service});
    ASSERT_TRUE(harness.waitForRunningProcess("svc"));
    const pid_t earlier = *harness.pidOf("svc");

    // An update replaces the entry while the earlier process still runs; the new one starts.
    harness.run(harness.supervisor().replaceService(service));
    harness.run(harness.supervisor().startService("svc"));
    ASSERT_TRUE(harness.waitForRunningProcess("svc"));
    const pid_t current = *harness.pidOf("svc");
    // Both processes are alive at this point, so their pids cannot be equal.
    ASSERT_NE(current, earlier);
    const int notificationsBefore = harness.notifications();

    ::kill(earlier, SIGKILL);
    // Signal 0 still succeeds on a zombie, so its failure shows that the process was reaped and
    // not merely killed.
    ASSERT_TRUE(eventually([&] { return ::kill(earlier, 0) != 0; })) << "reaped by the supervisor's reaper";
    // Any work the exit posted has run once a later operation of the supervisor has.
    harness.run(sleepFor(200ms));
    harness.run(harness.supervisor().status());

    const auto entry = harness.entry("svc");
    EXPECT_EQ(entry->state, ServiceState::running);
    ASSERT_TRUE(entry->process);
    // The exit has to be matched to its process and not just to the service id; otherwise it would
    // clear the entry of the process now running.
    EXPECT_EQ(entry->process->pid(), current);
    EXPECT_FALSE(entry->lastExitCode.has_value());
    EXPECT_TRUE(entry->failureTimestamps.empty());
    EXPECT_TRUE(harness.events().empty());
    EXPECT_EQ(harness.notifications(), notificationsBefore);
    // The late exit must not remove the pid record of the current process either, since both
    // belong to the same service id.
    const auto recorded = harness.supervisor().pidRegistry().entries();
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0].pid, current);
}

} // namespace
} // namespace mirvalo
