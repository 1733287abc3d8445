// The safeguards of a service update on a temporary data root: the snapshot and its restore, the migration hook
// (the test service in its hook mode) and the grace window's verdicts over scripted supervisor readings.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "MirvaloPlatform/SystemError.h"
#include "MirvaloProtocol/MirvaloJSON.h"
#include "mirvalo_agentd/updates/ServiceUpdater.h"
#include "tests/support/JSONText.h"
#include "tests/support/LoopFixture.h"
#include "tests/support/TemporaryFolder.h"
#include "mirvalo_agentd/updates/tests/TreeContents.h"

using namespace mirvalo;
using namespace std::chrono_literals;
using testsupport::TemporaryFolder;
using testsupport::treeOf;
using testsupport::writeFile;
namespace fs = std::filesystem;
using Report = Supervisor::StatusReport;

namespace {

// ---- Snapshot and restore --------------------------------------------------------------------------------------

class SnapshotTest : public ::testing::Test {
protected:
    // Lays out the files of three subjects side by side: alpha.mail, alpha.mail.sync, whose name
    // starts with the first, and platform. Each configuration file contains its own name, so a
    // restore that mixed up two files would show.
    void SetUp() override
    {
        for (const char* name : {"alpha.mail.local.json", "alpha.mail.local.json.bak", "alpha.mail.remote.json",
                                 "alpha.mail.meta.json", "alpha.mail.sync.local.json", "alpha.mail.sync.meta.json",
                                 "platform.local.json", "alpha.mail.notes.txt"}) {
            writeFile(root / "config" / name, std::string("antes ") + name);
        }
        writeFile(root / "state/alpha.mail/db/data.bin", "estado");
        writeFile(root / "state/alpha.mail.sync/x", "otro");
    }

    TemporaryFolder root{"updater-snapshot"};
    // Lies under staging, outside config and state, so the tree comparisons of those two folders
    // never include the snapshot itself. It is built from root, which must stay declared above it.
    fs::path snapshot = root / "staging/update-x/snapshot";
};

TEST_F(SnapshotTest, OnlyTheServicesOwnFilesAreTakenAndARestoreGivesThemBackExactly)
{
    std::vector<std::string> names;
    // Matching the prefix "alpha.mail." is not enough: alpha.mail.sync.local.json and
    // alpha.mail.notes.txt begin with it too and must be left out, while the .bak copy counts as
    // the service's own.
    for (const fs::path& file : ServiceUpdater::configFiles(root.path(), "alpha.mail")) {
        names.push_back(file.filename().string());
    }
    // Sorted because the order in which a folder lists its files is not something to compare
    // against.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"alpha.mail.local.json", "alpha.mail.local.json.bak",
                         "alpha.mail.meta.json", "alpha.mail.remote.json"}));

    const auto configBefore = treeOf(root / "config");
    const auto stateBefore = treeOf(root / "state");
    ServiceUpdater::snapshotConfigAndState(root.path(), "alpha.mail", snapshot);
    // The snapshot's state folder holds the content of the service's folder directly, without a
    // level named after the service.
    EXPECT_EQ(treeOf(snapshot / "state"), treeOf(root / "state/alpha.mail"));

    // What a hook or a new version might do: change, add and remove files of the service, and touch another's.
    writeFile(root / "config/alpha.mail.local.json", "migrado");
    fs::remove(root / "config/alpha.mail.meta.json");
    // This name was not there at snapshot time, so the restore has to delete it. Merely copying
    // the saved files back would leave it behind.
    writeFile(root / "config/alpha.mail.remote.json.bak", "nuevo");
    writeFile(root / "state/alpha.mail/nuevo", "x");
    fs::remove(root / "state/alpha.mail/db/data.bin");
    writeFile(root / "config/alpha.mail.sync.local.json", "cambio de otro servicio");

    ServiceUpdater::restoreConfigAndState(root.path(), "alpha.mail", snapshot);
    auto configExpected = configBefore;
    configExpected["alpha.mail.sync.local.json"] = "cambio de otro servicio"; // never touched by the restore
    // Comparing whole trees catches leftovers as well as losses: the expected content is the
    // earlier one plus the single change to the other service.
    EXPECT_EQ(treeOf(root / "config"), configExpected);
    EXPECT_EQ(treeOf(root / "state"), stateBefore);
}

TEST_F(SnapshotTest, WithoutFilesOrStateTheRestoreRemovesWhatAppearedSince)
{
    // Nothing in the fixture belongs to "beta". The snapshot records that as an empty config
    // folder and no state folder at all, which the restore below turns into removal.
    ServiceUpdater::snapshotConfigAndState(root.path(), "beta", snapshot);
    EXPECT_TRUE(fs::is_directory(snapshot / "config"));
    EXPECT_TRUE(fs::is_empty(snapshot / "config"));
    EXPECT_FALSE(fs::exists(snapshot / "state"));

    writeFile(root / "config/beta.local.json", "{}");
    writeFile(root / "state/beta/f", "x");
    ServiceUpdater::restoreConfigAndState(root.path(), "beta", snapshot);
    EXPECT_FALSE(fs::exists(root / "config/beta.local.json"));
    EXPECT_FALSE(fs::exists(root / "state/beta"));
}

TEST_F(SnapshotTest, ASnapshotThatCannotBeTakenThrowsAndChangesNothing)
{
    // A regular file stands where a parent folder is needed, so creating the snapshot folder fails
    // whatever rights the test runs with.
    writeFile(root / "staging/update-x/file", "una carpeta ocupada por un archivo");
    const fs::path blocked = root / "staging/update-x/file/snapshot";
    const auto before = treeOf(root.path() / "config");
    EXPECT_THROW(ServiceUpdater::snapshotConfigAndState(root.path(), "alpha.mail", blocked), std::exception);
    EXPECT_EQ(treeOf(root / "config"), before);
}

// ---- Migration hook --------------------------------------------------------------------------------------------

class HookTest : public testsupport::LoopFixture {
protected:
    // The test service is reached through a link inside the staged bundle, so it runs under a path
    // in bin, next to the hook.json that setHook() writes.
    HookTest()
    {
        fs::create_directories(bin);
        fs::create_symlink(MIRVALO_TEST_SERVICE, bin / "svc");
    }

    // Sets what the next runHook() will do; each call replaces the previous behaviour, so it has
    // to come before the run.
    void setHook(const JSONValue& behaviour) { writeFile(bin / "hook.json", MirvaloJSON::encode(behaviour)); }

    // The hook's outcome: "ok", the failure's text.
    std::string runHook(std::chrono::milliseconds limit = 30s, fs::path executable = {})
    {
        // An empty path selects the linked test service; a test passes its own path only to
        // provoke a launch failure.
        const fs::path program = executable.empty() ? bin / "svc" : executable;
        const fs::path record = root / "staging/update-x" / ServiceUpdater::hookRecordName;
        // The hook reports failure only by throwing, so "ok" is reached just when the await
        // returns normally.
        return run([&]() -> Awaitable<std::string> {
            try {
                std::string id = "alpha.mail";
                std::string from = "1.0.0";
                co_await ServiceUpdater::runMigrationHook(root.path(), program, std::move(id), std::move(from), limit,
                    record);
                co_return "ok";
            } catch (const std::exception& error) {
                co_return error.what();
            }
        }());
    }

    TemporaryFolder root{"updater-hook"};
    fs::path bin = root / "staging/update-x/extracted/alpha.mirvaloservice/bin";
};

TEST_F(HookTest, TheHookSeesItsArgumentsItsVariablesAndNothingOnItsStandardStreams)
{
    // The "record" key makes the hook write what it saw to a file, since its standard streams lead
    // nowhere.
    setHook(JSONValue(JSONValue::Object{{"record", JSONValue((root / "hook-record.json").string())}}));
    ASSERT_EQ(runHook(), "ok");
    const JSONValue record = MirvaloJSON::decode(testsupport::readFile(root / "hook-record.json"));
    // The first argument is the path as it was given, not the target of the link; the last is the
    // version passed as `from`.
    EXPECT_EQ(testsupport::text(*record.find("argv")),
        testsupport::text(testsupport::json("[\"" + (bin / "svc").string() + "\", \"--migrate-config\", \"1.0.0\"]")));
    const JSONValue& env = *record.find("env");
    // Set although neither the file nor the folder exists.
    EXPECT_EQ(*env.find("MIRVALO_CONFIG_LOCAL_FILE")->stringValue(), (root / "config/alpha.mail.local.json").string());
    EXPECT_EQ(*env.find("MIRVALO_STATE_DIR")->stringValue(), (root / "state/alpha.mail").string());
    EXPECT_NE(env.find("PATH"), nullptr) << "the agent's own environment is passed on";
    EXPECT_EQ(*record.find("stdout")->stringValue(), "/dev/null");
    EXPECT_EQ(*record.find("stderr")->stringValue(), "/dev/null");
    // A process id equal to the group id means the hook leads its group. Signals to that group
    // then reach its children and not the agent, which the time limit depends on.
    EXPECT_EQ(record.find("pgid")->numberValue(), record.find("pid")->numberValue()) << "a process group of its own";
    EXPECT_FALSE(fs::exists(root / "staging/update-x" / ServiceUpdater::hookRecordName)) << "the pid record goes";
}

// An exit code is reported as it is, while death by a signal is reported as 128 plus its number: 9
// gives 137 and 15 gives 143.
TEST_F(HookTest, ExitStatusesAndSignalsBecomeTheFailureText)
{
    struct Case {
        const char* behaviour;
        const char* outcome;
    };
    for (const Case& test : {
             Case{R"({})", "ok"},
             Case{R"({"exitCode": 3})", "migración de config falló: hook salió con código 3"},
             Case{R"({"raise": 9})", "migración de config falló: hook salió con código 137"},
             Case{R"({"raise": 15})", "migración de config falló: hook salió con código 143"},
         }) {
        SCOPED_TRACE(test.behaviour);
        setHook(testsupport::json(test.behaviour));
        EXPECT_EQ(runHook(), test.outcome);
    }
}

TEST_F(HookTest, AHookThatCannotBeLaunchedFailsWithTheLaunchError)
{
    // Only the missing program's name is looked for; the rest of the launch error is left open.
    const std::string outcome = runHook(30s, bin / "absent");
    EXPECT_NE(outcome.find("absent"), std::string::npos) << outcome;
}

TEST_F(HookTest, AtTheLimitTheWholeGroupIsEndedEvenWhenItIgnoresSIGTERM)
{
    // The hook ignores SIGTERM and its child keeps rewriting the configuration file.
    setHook(testsupport::json(R"({"ignoreSigterm": true, "writerChild": true, "delayMs": 60000})"));
    // The constructor creates only the bin folder, so the child's target folder has to be made
    // here.
    fs::create_directories(root / "config");
    const auto started = std::chrono::steady_clock::now();
    // The hook would stay for 60 s, far beyond this 1 s limit, so it cannot end by itself first.
    EXPECT_EQ(runHook(1s), "migración de config falló: hook excedió 1s");
    const auto took = std::chrono::steady_clock::now() - started;
    // 1 s of limit plus 2 s of waiting after the ignored SIGTERM make 3 s; the bound leaves 100 ms
    // of tolerance.
    EXPECT_GE(took, 2900ms) << "SIGTERM, then up to 2 s, then SIGKILL";
    EXPECT_LT(took, 20s);
    const fs::path config = root / "config/alpha.mail.local.json";
    // Without this file the comparison below would prove nothing, because no child would have been
    // writing.
    ASSERT_TRUE(fs::exists(config)) << "the child was writing";
    const std::string last = testsupport::readFile(config);
    // Time enough for a surviving writer to rewrite the file and give itself away.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(testsupport::readFile(config), last) << "nothing of the group is left writing";
    // The pid record is removed after a forced end too, not only after a normal exit.
    EXPECT_FALSE(fs::exists(root / "staging/update-x" / ServiceUpdater::hookRecordName));
}

// ---- Grace window ----------------------------------------------------------------------------------------------

Report reading(ServiceState state, std::int64_t restarts = 0, std::optional<std::int32_t> exitCode = std::nullopt)
{
    // The id is the one verdict() asks about. By default there are no restarts and no exit code,
    // and a missing code shows as "exit ?" in a failure text.
    Report report;
    report.id = "alpha";
    report.state = state;
    report.restarts = restarts;
    report.lastExitCode = exitCode;
    return report;
}

class GraceTest : public testsupport::LoopFixture {
protected:
    // The variable belongs to the whole process, so it is cleared to keep a shortened window from
    // reaching later tests.
    ~GraceTest() override { ::unsetenv("MIRVALO_UPDATE_GRACE_MS"); }

    // The verdict over a list of readings, one per poll; the last one repeats. An empty optional: no report.
    std::string verdict(std::vector<std::optional<Report>> readings, const char* graceMs = "300")
    {
        ::setenv("MIRVALO_UPDATE_GRACE_MS", graceMs, 1);
        // Kept behind a pointer so that copies of the reader advance the same position, and so
        // that the lambda can change it without being mutable.
        auto next = std::make_shared<std::size_t>(0);
        ServiceUpdater::StatusReader status = [readings, next]() -> Awaitable<std::vector<Report>> {
            // The index stops at the last entry: with three readings, the fourth poll gets the
            // third again. The list must not be empty, or the subtraction would wrap around.
            const std::optional<Report>& current = readings[std::min(*next, readings.size() - 1)];
            ++*next;
            // A healthy service comes first in each report, so the outcome has to pick its service
            // by id; taking the first entry would make a failed or absent one look running.
            std::vector<Report> reports{reading(ServiceState::running)};
            reports.front().id = "another";
            if (current) reports.push_back(*current);
            co_return reports;
        };
        const auto outcome = run(ServiceUpdater::graceOutcome(status, "alpha", 500ms));
        // No value from graceOutcome() means that nothing was found wrong.
        return outcome ? *outcome : "sano";
    }
};

TEST_F(GraceTest, VerdictsOverTheWindow)
{
    using S = ServiceState;
    struct Case {
        const char* name;
        std::vector<std::optional<Report>> readings;
        const char* verdict;
    };
    // A failed state decides at once, before or inside the window. A higher restart count condemns
    // the update even if the state reads running again, as with 0 then 1. A degraded state is
    // tolerated on the way and counts only in the closing reading, where a missing report counts
    // the same.
    const std::vector<Case> cases{
        {"running throughout", {reading(S::running)}, "sano"},
        {"starting, then running", {reading(S::starting), reading(S::starting), reading(S::running)}, "sano"},
        {"failed at once", {reading(S::failed, 0, 1)}, "estado failed (exit 1)"},
        {"failed without an exit code", {reading(S::failed)}, "estado failed (exit ?)"},
        {"never running (no hello)", {reading(S::starting)}, "no llegó a running en el arranque"},
        {"no report at all", {std::nullopt}, "no llegó a running en el arranque"},
        {"quarantined", {reading(S::quarantined)}, "no llegó a running en el arranque"},
        {"failed inside the window", {reading(S::running), reading(S::running), reading(S::failed, 1, 2)},
            "estado failed (exit 2)"},
        {"one restart, running again at the end", {reading(S::running), reading(S::running), reading(S::running, 1)},
            "reinició durante la ventana de gracia"},
        {"degraded inside the window, running at the end",
            {reading(S::running), reading(S::degraded), reading(S::running)}, "sano"},
        {"degraded at the end", {reading(S::running), reading(S::running), reading(S::degraded)},
            "inestable al cierre de la ventana de gracia"},
        {"gone at the end", {reading(S::running), reading(S::running), std::nullopt},
            "inestable al cierre de la ventana de gracia"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        EXPECT_EQ(verdict(test.readings), test.verdict);
    }
}

TEST_F(GraceTest, TheWindowIsReadFromTheEnvironmentEachTime)
{
    struct Case {
        const char* value;
        std::chrono::nanoseconds window;
    };
    // Numbers are taken as milliseconds, and a negative one is kept rather than raised to zero.
    // Text such as "x" gives the same 5000 ms as a variable that is not set.
    for (const Case& test : {Case{"0", 0ms}, Case{"-1", -1ms}, Case{"x", 5000ms}, Case{"", 5000ms},
                             Case{"250", 250ms}}) {
        SCOPED_TRACE(test.value);
        // The environment is passed in as a value, so these rows leave the process's own variables
        // alone.
        EXPECT_EQ(ServiceUpdater::graceWindow(Environment{{"MIRVALO_UPDATE_GRACE_MS", test.value}}), test.window);
    }
    EXPECT_EQ(ServiceUpdater::graceWindow(Environment{}), 5000ms);

    // "0" and "-1" close the window right after the first running reading: a restart seen by the next reading
    // only makes the final check fail.
    for (const char* value : {"0", "-1"}) {
        SCOPED_TRACE(value);
        const auto started = std::chrono::steady_clock::now();
        // The first reading has 0 restarts and the second has 1. With a 300 ms window that would
        // be the restart verdict; here no poll falls inside the window, so the closing check
        // speaks instead.
        EXPECT_EQ(verdict({reading(ServiceState::running), reading(ServiceState::running, 1)}, value),
            "inestable al cierre de la ventana de gracia");
        // Far below the 5000 ms default, which shows that the short value was really used.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
    }
}

} // namespace
