// Start of services: bootstrap, start-up levels, spawn, hello, the hello time-out and the
// identity of a hello.

#include "SupervisorTestSupport.h"

#include "tests/support/ProcessTestSupport.h"
#include "mirvalo_agentd/supervision/ServiceProcess.h"

#include <cstdlib>

namespace mirvalo {
namespace {

using namespace testsupport;

// Follows services from registration to their hello and checks who is started, in what order, and
// who is left out. A bootstrap pass sorts the services into levels by dependency, spawns one
// level, waits for its hellos and then goes on to the next; cycles, missing dependencies and wrong
// versions block services instead. The tests read that path from the order of the "spawn" and
// "running" log lines and from files the test processes write in their folders. The dependency
// built here is a required one, and its default range accepts the version 1.0.0 that the harness
// gives its services.
ServiceDependency needs(const std::string& id, std::string version = "^1.0.0")
{
    return ServiceDependency{id, std::move(version), false};
}

TEST(SupervisorStart, BootstrappedServiceRunsOnItsOwnHelloWithOnlyItsOwnEnvironment)
{
    SignalsIgnoredAndBlocked agentSignals; // before the loop's threads, which inherit the mask
    SupervisorHarness harness;
    const std::string id = "net.test.alpha";
    // The three seconds before the hello leave time to observe the service while it is still
    // starting.
    auto service = harness.makeService(id, object({{"record", true}, {"helloDelayMs", 3000}}));
    const TestBundle bundle = harness.bundleOf(id);

    // The pass does not end before the hello, so it runs in the background while the test looks at
    // the state in between.
    auto bootstrap = harness.bootstrapInBackground({service});
    // The process writes its record before its hello, so the file proves that the spawn has
    // happened.
    ASSERT_TRUE(eventually([&] { return bundle.json("record.json").has_value(); }));
    const JSONValue record = *bundle.json("record.json");
    const auto pid = static_cast<pid_t>(*record.find("pid")->numberValue());
    // Spawned, not yet said hello: starting, with its pid in the status.
    const auto reports = harness.run(harness.supervisor().status());
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].state, ServiceState::starting);
    EXPECT_EQ(reports[0].pid, pid);

    ASSERT_EQ(bootstrap.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(harness.stateOf(id), ServiceState::running);
    EXPECT_EQ(harness.pidOf(id), pid);
    const LogCapture& logs = harness.logs();
    const long registered = logs.indexOf("servicio registrado", {"id=" + id});
    const long spawned = logs.indexOf("spawn", {"id=" + id, "exe=" + id});
    const long running = logs.indexOf("running", {"id=" + id});
    EXPECT_GE(registered, 0);
    EXPECT_GT(spawned, registered);
    EXPECT_GT(running, spawned);

    const char* home = std::getenv("HOME");
    // The whole object is compared, so a variable inherited from the agent would fail the test as
    // surely as a missing one.
    const JSONValue expectedEnvironment = object({
        {"MIRVALO_BUS_SOCKET", harness.socketPath()},
        {"MIRVALO_SERVICE_ID", id},
        {"PATH", "/usr/bin:/bin"},
        {"HOME", home ? home : "/tmp"},
        {"MIRVALO_STATE_DIR", (harness.root() / "state" / id).string()},
        {"MIRVALO_FLAGS_FILE", (harness.root() / "config" / "flags.json").string()},
    });
    EXPECT_EQ(*record.find("env"), expectedEnvironment);
    EXPECT_EQ(*record.find("fds"), JSONValue(JSONValue::Array{1, 2})) << "only its output pipes";
    // Ignored signals and the signal mask survive both fork and exec. As this test process has set
    // both, zeros here mean that the spawn resets them for the child.
    EXPECT_EQ(*record.find("sigIgn"), JSONValue("0000000000000000"));
    EXPECT_EQ(*record.find("sigBlk"), JSONValue("0000000000000000"));

    const std::vector<PidRegistry::Entry> recorded = harness.supervisor().pidRegistry().entries();
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0].serviceId, id);
    EXPECT_EQ(recorded[0].pid, pid);
}

TEST(SupervisorStart, DependentStartsOnlyAfterItsDependencySaidHello)
{
    SupervisorHarness harness;
    // With a second before its hello, a dependent started right after the spawn of "b" would be
    // logged well ahead of the "running" line of "b".
    auto base = harness.makeService("b", object({{"helloDelayMs", 1000}}));
    auto dependent = harness.makeService("a", object({}), ServiceOptions().dependingOn(needs("b")));
    // The dependent is passed first, so the order of the list cannot produce the right result by
    // accident.
    harness.bootstrap({dependent, base});

    EXPECT_EQ(harness.stateOf("a"), ServiceState::running);
    EXPECT_EQ(harness.stateOf("b"), ServiceState::running);
    const LogCapture& logs = harness.logs();
    const long baseRunning = logs.indexOf("running", {"id=b"});
    const long dependentSpawned = logs.indexOf("spawn", {"id=a"});
    // Stops the test if the line is missing: with -1 here, the next comparison would pass for any
    // spawn found.
    ASSERT_GE(baseRunning, 0);
    EXPECT_GT(dependentSpawned, baseRunning);
    EXPECT_EQ(harness.run(harness.supervisor().startupLevels()),
        (std::vector<std::vector<std::string>>{{"b"}, {"a"}}));
}

TEST(SupervisorStart, LevelEndsWithItsLastHelloWhateverTheOrderOfTheHellos)
{
    // Each service of the first level says hello after its delay; "d" needs all three.
    const std::vector<std::vector<std::pair<std::string, int>>> orders = {
        {{"a", 0}, {"b", 150}, {"c", 300}},
        {{"a", 300}, {"b", 0}, {"c", 150}},
        {{"a", 300}, {"b", 150}, {"c", 0}},
    };
    for (const auto& order : orders) {
        SCOPED_TRACE("delays " + std::to_string(order[0].second) + ", " + std::to_string(order[1].second) + ", " +
                     std::to_string(order[2].second));
        SupervisorHarness harness;
        std::vector<RegisteredService> services;
        ServiceOptions dependentOptions;
        for (const auto& [id, delay] : order) {
            services.push_back(harness.makeService(id, object({{"helloDelayMs", delay}})));
            // The options collect one dependency per turn, so "d" ends up needing "a", "b" and
            // "c".
            dependentOptions.dependingOn(needs(id));
        }
        services.push_back(harness.makeService("d", object({}), dependentOptions));
        harness.bootstrap(services);

        EXPECT_EQ(harness.run(harness.supervisor().startupLevels()),
            (std::vector<std::vector<std::string>>{{"a", "b", "c"}, {"d"}}));
        const LogCapture& logs = harness.logs();
        const long dependentSpawned = logs.indexOf("spawn", {"id=d"});
        ASSERT_GE(dependentSpawned, 0);
        for (const auto& [id, delay] : order) {
            EXPECT_EQ(harness.stateOf(id), ServiceState::running) << id;
            const long running = logs.indexOf("running", {"id=" + id});
            // A missing line gives -1, which would pass the comparison below unnoticed.
            EXPECT_GE(running, 0) << id;
            EXPECT_LT(running, dependentSpawned) << id << ": the level's wait ended before its hello";
        }
        EXPECT_TRUE(harness.waitForRunningProcess("d"));
    }
}

TEST(SupervisorStart, LevelWithAServiceThatNeverSaysHelloWaitsItsFullTime)
{
    SupervisorHarness harness;
    auto mute = harness.makeService("mute", object({{"hello", false}}));
    auto talker = harness.makeService("talker", object({}));
    auto dependent = harness.makeService("dependent", object({}), ServiceOptions().dependingOn(needs("mute")));
    auto bootstrap = harness.bootstrapInBackground({mute, talker, dependent});

    // The other service's hello does not end the level's wait.
    ASSERT_TRUE(harness.waitForRunningProcess("talker"));
    // A wait of zero only asks whether the pass has ended, without blocking.
    EXPECT_EQ(bootstrap.wait_for(0s), std::future_status::timeout);
    EXPECT_EQ(harness.stateOf("mute"), ServiceState::starting);

    // Its time-out does: the pass goes on and skips what needs the silent service.
    ASSERT_EQ(bootstrap.wait_for(60s), std::future_status::ready);
    // Rethrows here any exception the pass ended with; waiting alone would hide it.
    bootstrap.get();
    EXPECT_EQ(harness.stateOf("mute"), ServiceState::starting);
    // It is configured and not blocked: the dependency exists and its version fits, it just was
    // not running when the turn of this service came.
    EXPECT_EQ(harness.stateOf("dependent"), ServiceState::configured);
    EXPECT_EQ(harness.logs().indexOf("spawn", {"id=dependent"}), -1);
}

TEST(SupervisorStart, CycleBlocksItsMembersAndStartsNothingAtAll)
{
    SupervisorHarness harness;
    auto a = harness.makeService("a", object({}), ServiceOptions().dependingOn(needs("b")));
    auto b = harness.makeService("b", object({}), ServiceOptions().dependingOn(needs("a")));
    // Depends on nothing and nothing depends on it, so only the cycle elsewhere can keep it from
    // starting.
    auto c = harness.makeService("c", object({}));
    harness.bootstrap({a, b, c});

    const LogCapture& logs = harness.logs();
    // The path repeats its first member at the end to show where the cycle closes, and it is
    // logged once, not once per member.
    EXPECT_EQ(logs.count("ciclo de dependencias: a → b → a"), 1u);
    EXPECT_EQ(logs.count("a → blocked: ciclo de dependencias"), 1u);
    EXPECT_EQ(logs.count("b → blocked: ciclo de dependencias"), 1u);
    EXPECT_EQ(harness.stateOf("a"), ServiceState::blocked);
    EXPECT_EQ(harness.stateOf("b"), ServiceState::blocked);
    EXPECT_EQ(harness.stateOf("c"), ServiceState::configured) << "outside the cycle, yet not started";
    EXPECT_EQ(logs.count("spawn"), 0u);
    // With a cycle there is no valid order, so the levels are empty even for "c".
    EXPECT_TRUE(harness.run(harness.supervisor().startupLevels()).empty());

    // Blocked services stay out of an explicit start too.
    harness.run(harness.supervisor().startService("a"));
    EXPECT_EQ(harness.stateOf("a"), ServiceState::blocked);
}

TEST(SupervisorStart, MissingRequiredDependencyBlocksTheServiceThatNeedsIt)
{
    SupervisorHarness harness;
    // Four cases in one pass: "a" lacks a required service, "b" needs the blocked "a", "c" lacks
    // only an optional one, and "d" finds "c" in the wrong version.
    auto needsGhost = harness.makeService("a", object({}), ServiceOptions().dependingOn(needs("ghost")));
    auto needsA = harness.makeService("b", object({}), ServiceOptions().dependingOn(needs("a")));
    auto optional = harness.makeService("c", object({}),
        ServiceOptions().dependingOn(ServiceDependency{"ghost", "^1.0.0", true}));
    // "c" is 1.0.0, which ^2.0.0 does not accept, so "d" is blocked although "c" itself runs.
    auto mismatch = harness.makeService("d", object({}), ServiceOptions().dependingOn(needs("c", "^2.0.0")));
    harness.bootstrap({needsGhost, needsA, optional, mismatch});

    const LogCapture& logs = harness.logs();
    EXPECT_EQ(logs.count("a → blocked: a depende de ghost, ausente"), 1u);
    EXPECT_EQ(logs.count("d → blocked: d requiere c ^2.0.0, pero está 1.0.0"), 1u);
    EXPECT_EQ(harness.stateOf("a"), ServiceState::blocked);
    EXPECT_EQ(harness.stateOf("d"), ServiceState::blocked);
    // Being blocked does not spread: the dependency of "b" is registered in a fitting version, so
    // "b" is only passed over.
    EXPECT_EQ(harness.stateOf("b"), ServiceState::configured) << "its dependency never ran";
    EXPECT_EQ(harness.stateOf("c"), ServiceState::running) << "an absent optional dependency is no obstacle";
}

TEST(SupervisorStart, OnDemandServiceWaitsForAnExplicitStart)
{
    SupervisorHarness harness;
    auto service = harness.makeService("od", object({}), ServiceOptions().onDemand());
    harness.bootstrap({service});
    EXPECT_EQ(harness.stateOf("od"), ServiceState::configured);

    harness.run(harness.supervisor().startService("od"));
    // The second start must find the service already running, since the log line checked below
    // names that state.
    EXPECT_TRUE(harness.waitForRunningProcess("od"));
    harness.run(harness.supervisor().startService("od"));
    EXPECT_EQ(harness.bundleOf("od").starts().size(), 1u) << "a running service is not started again";
    EXPECT_EQ(harness.logs().count("start od ignorado en estado running"), 1u);
}

TEST(SupervisorStart, ServiceWithoutHelloIsKilledAtTheHelloTimeoutAndItsExitArrives)
{
    SupervisorHarness harness(timingsFrom({{"MIRVALO_HELLO_TIMEOUT_MS", "300"}}));
    // Without a restart the entry stays as the kill left it; under a restarting policy a new
    // process could appear before the checks below.
    auto silent = harness.makeService("mute", object({{"hello", false}}),
        ServiceOptions().restarting(restartPolicy({1}, 5, RestartPolicy::Mode::never)));
    harness.installAndStart(silent);

    ASSERT_TRUE(eventually([&] {
        auto entry = harness.entry("mute");
        return entry && entry->lastExitCode.has_value();
    }));
    const auto entry = harness.entry("mute");
    // 128 plus 9, the number of SIGKILL.
    EXPECT_EQ(entry->lastExitCode, 137) << "SIGKILL";
    EXPECT_FALSE(entry->process);
    EXPECT_EQ(harness.logs().count("mute no hizo hello a tiempo — se termina y cuenta como fallo"), 1u);
    EXPECT_EQ(harness.logs().count("mute salió inesperadamente (exit 137)"), 1u);
    EXPECT_TRUE(harness.waitForState("mute", ServiceState::failed)) << "the kill counts as a failure";
    // The pid record goes with the process, so no entry is left pointing at a pid the system may
    // reuse.
    EXPECT_TRUE(harness.supervisor().pidRegistry().entries().empty());
}

TEST(SupervisorStart, ImpostorSayingHelloAsAServiceIsRefusedAndLeavesItStarting)
{
    SupervisorHarness harness;
    // The long delay keeps the real service in starting while the impostor speaks first.
    auto service = harness.makeService("svc", object({{"helloDelayMs", 4000}}));
    harness.installAndStart(service);

    // Another process, of the same program, claiming to be "svc".
    const fs::path impostorFolder = harness.root() / "elsewhere";
    fs::create_directories(impostorFolder);
    // The link has the service's name and leads to the same test program, so neither of these can
    // give the impostor away.
    fs::create_symlink(MIRVALO_TEST_SERVICE, impostorFolder / "svc");
    // An empty behaviour means a hello without delay; the file has to be there before the process
    // starts.
    writeFile(impostorFolder / "behaviour.json", "{}");
    auto ignoreLine = [](const std::string&, const std::string&) {};
    auto ignoreExit = [](const std::shared_ptr<ServiceProcess>&, int) {};
    auto impostor = ServiceProcess::start("svc", impostorFolder / "svc", harness.socketPath(), {}, ignoreLine, ignoreExit);
    // The process stores the answer to its hello in this file, which is how the test gets to see
    // the refusal.
    ASSERT_TRUE(eventually([&] { return fs::exists(impostorFolder / "hello.json"); }));
    const JSONValue answer = MirvaloJSON::decode(readFile(impostorFolder / "hello.json"));
    EXPECT_EQ(answer, object({{"accepted", false}, {"reason", "identidad no verificada: svc"}}));
    // The refused hello neither makes the service running nor counts as a failure of it.
    EXPECT_EQ(harness.stateOf("svc"), ServiceState::starting);
    EXPECT_FALSE(harness.logs().withMessage("hello rechazado").empty());

    // The service's own hello still makes it running.
    EXPECT_TRUE(harness.waitForState("svc", ServiceState::running));
    // The supervisor did not start this process, so the test has to end it itself.
    impostor->signal(SIGKILL);

    // A client id that names no service is not the supervisor's to judge.
    const fs::path outsiderFolder = harness.root() / "outsider";
    fs::create_directories(outsiderFolder);
    fs::create_symlink(MIRVALO_TEST_SERVICE, outsiderFolder / "tool");
    // The client id replaces the default one, so the hello arrives under a name that is not
    // registered as a service.
    writeFile(outsiderFolder / "behaviour.json", R"({"clientId": "mirvaloctl-7"})");
    auto outsider = ServiceProcess::start("tool", outsiderFolder / "tool", harness.socketPath(), {}, ignoreLine, ignoreExit);
    ASSERT_TRUE(eventually([&] { return fs::exists(outsiderFolder / "hello.json"); }));
    EXPECT_EQ(MirvaloJSON::decode(readFile(outsiderFolder / "hello.json")), object({{"accepted", true}}));
    outsider->signal(SIGKILL);
}

} // namespace
} // namespace mirvalo
