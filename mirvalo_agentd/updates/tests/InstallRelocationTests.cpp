// Install relocation: the decision for every place an agent can run from, the record of the installed app and
// the breadcrumb, then the real agent started from a copy inside the rollback folder.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "MirvaloPlatform/AtomicFile.h"
#include "mirvalo_agentd/updates/InstallRelocation.h"
#include "tests/integration/RunningProgram.h"
#include "tests/support/TemporaryFolder.h"

using namespace mirvalo;
using testsupport::occurrences;
using testsupport::readIfPresent;
using testsupport::RunningProgram;
using testsupport::TemporaryFolder;
using testsupport::writeFile;
using Action = InstallRelocation::Action;
namespace fs = std::filesystem;

namespace {

// Appended to an app folder to reach its agent, both in the expected decisions and where the real
// agent is copied.
const std::string agentInBundle = "Contents/MacOS/mirvalo-agentd";
const std::string utcTime = "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z";
// The reasons are compared whole: as the reason of a decided Action, and in the real agent's
// output between `degradedLine` and the line end.
const std::string loopReason = "re-exec en bucle detectado — el marcador ya estaba presente";
const std::string noRecordReason = "sin registro de la instalación (platform/installed-app.path)";
const std::string ownCacheReason = "el registro de la instalación apunta al propio caché";
const std::string degradedLine = "cerebro relanzado desde el caché de rollback SIN salida — corre el binario viejo: ";

void writeProgram(const fs::path& path, fs::perms permissions = fs::perms::owner_all)
{
    writeFile(path, "#!/bin/sh\n");
    // The permissions replace those the new file got, so passing owner read and write leaves a
    // file that exists but cannot be run.
    fs::permissions(path, permissions);
}

// The middle member, the program to run instead, stays empty: a degraded decision has no target,
// and the comparison of whole Actions checks that too.
Action degraded(std::string reason)
{
    return {Action::Kind::degraded, {}, std::move(reason)};
}

class InstallRelocationTest : public ::testing::Test {
protected:
    InstallRelocationTest()
    {
        fs::create_directories(root / "run");
        // The sink is set in the constructor's body, when `mutex` and `lines`, declared after
        // `logger`, already exist.
        logger.setSink([this](std::string_view line) {
            std::lock_guard guard(mutex);
            lines.emplace_back(line);
        });
    }

    // Returns a copy made under the lock, so a test can index and count the lines without holding
    // `mutex`.
    std::vector<std::string> logged()
    {
        std::lock_guard guard(mutex);
        return lines;
    }

    // Writes the text exactly as given, with no line end added, so a test decides which blanks
    // surround the path.
    void record(const std::string& text) const
    {
        writeFile(root / "platform/installed-app.path", text);
    }

    // The paths below are built from one another in declaration order, so `home` must stay first,
    // then `root`, then `cache`.
    TemporaryFolder home;
    fs::path root = home / "root";
    fs::path cache = root / "platform/previous-app";
    // No test of this fixture creates a file here: the decision and the breadcrumb must work from
    // the path of the running agent alone.
    fs::path oldAgent = cache / "Old.app" / agentInBundle;
    fs::path installed = home / "New.app";
    Logger logger{"net.kelvandor.mirvalo.agentd", "test"};
    std::mutex mutex;
    std::vector<std::string> lines;
};

} // namespace

TEST_F(InstallRelocationTest, DecidesForEveryPlaceTheAgentRunsFrom)
{
    writeProgram(installed / agentInBundle);
    writeProgram(home / "Plain.app" / agentInBundle, fs::perms::owner_read | fs::perms::owner_write);
    // This agent can be run, so a record naming Inner.app is refused for lying inside the cache
    // and not for lacking a program.
    writeProgram(cache / "Inner.app" / agentInBundle);
    struct Row {
        const char* name;
        fs::path executable;
        bool marked;
        std::optional<std::string> recorded;
        Action expected;
    };
    // "previous-app-2" begins with "previous-app", so comparing plain text prefixes would wrongly
    // place it inside the cache; its valid record would then turn the result into a re-exec. The
    // marker row inside the cache also has a valid record, which shows that the marker wins over
    // it. "platform/x/../previous-app/Inner.app" reduces to "platform/previous-app/Inner.app",
    // although no folder "x" exists.
    const Row rows[] = {
        {"outside the cache", installed / agentInBundle, false, std::nullopt, {}},
        {"outside the cache with the marker", installed / agentInBundle, true, std::nullopt, {}},
        {"a sibling whose name only begins like the cache", root / "platform/previous-app-2/X.app" / agentInBundle,
            false, installed.string(), {}},
        {"inside, recorded", oldAgent, false, installed.string(), {Action::Kind::reexec, installed / agentInBundle, {}}},
        {"inside, recorded with blanks and a line end", oldAgent, false, " " + installed.string() + "\n",
            {Action::Kind::reexec, installed / agentInBundle, {}}},
        {"inside, the marker already there", oldAgent, true, installed.string(), degraded(loopReason)},
        {"inside, nothing recorded", oldAgent, false, std::nullopt, degraded(noRecordReason)},
        {"inside, an empty record", oldAgent, false, " \n", degraded(noRecordReason)},
        {"inside, the record inside the cache", oldAgent, false, (cache / "Inner.app").string(),
            degraded(ownCacheReason)},
        {"inside, the record reaching the cache through '..'", oldAgent, false,
            (root / "platform/x/../previous-app/Inner.app").string(), degraded(ownCacheReason)},
        {"inside, the recorded app without its agent", oldAgent, false, (home / "Gone.app").string(),
            degraded("el binario instalado no existe: " + (home / "Gone.app" / agentInBundle).string())},
        {"inside, the recorded agent not executable", oldAgent, false, (home / "Plain.app").string(),
            degraded("el binario instalado no existe: " + (home / "Plain.app" / agentInBundle).string())},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Without this a row that records nothing would be judged by the record of the row before
        // it. Removing a missing file is no error.
        fs::remove(root / "platform/installed-app.path");
        if (row.recorded) record(*row.recorded);
        EXPECT_EQ(InstallRelocation::decide(root, row.executable, row.marked), row.expected);
    }
}

TEST_F(InstallRelocationTest, RecordsTheInstalledAppOnceAndOnlyFromAnAppBundle)
{
    const fs::path recordFile = root / "platform/installed-app.path";

    // A plain build folder has no app bundle: nothing recorded, nothing logged.
    InstallRelocation::recordInstalledApp(root, home / "build/bin/mirvalo-agentd", logger);
    // Neither the spelling ".App" nor the missing "Contents" level fits an app bundle, so this
    // path counts as a plain folder.
    InstallRelocation::recordInstalledApp(root, home / "build/X.App/MacOS/mirvalo-agentd", logger);
    EXPECT_FALSE(fs::exists(recordFile));
    EXPECT_TRUE(logged().empty());

    // Neither the app nor the "platform" folder exists yet, so the app is derived from the path
    // alone and the record's folder is made on the way.
    InstallRelocation::recordInstalledApp(root, installed / agentInBundle, logger);
    EXPECT_EQ(readIfPresent(recordFile), installed.string());
    ASSERT_EQ(logged().size(), 1u);
    // Only the end of the line is compared, which leaves out the time at its start; "[test]" is
    // the second name given to `logger`.
    EXPECT_THAT(logged()[0], ::testing::EndsWith("app=" + installed.string() +
                                               " [test] instalación registrada para el relevo post-update"));

    // The same app again, even recorded by hand with a line end: nothing written, nothing logged.
    record(installed.string() + "\n");
    InstallRelocation::recordInstalledApp(root, installed / agentInBundle, logger);
    // The line end written by hand is still there. A rewrite would have stored the bare path, as
    // the first record above shows.
    EXPECT_EQ(readIfPresent(recordFile), installed.string() + "\n");
    EXPECT_EQ(logged().size(), 1u);

    // Another app replaces the record, without a copy of the old one.
    InstallRelocation::recordInstalledApp(root, home / "Other.app" / agentInBundle, logger);
    EXPECT_EQ(readIfPresent(recordFile), (home / "Other.app").string());
    EXPECT_EQ(logged().size(), 2u);
    EXPECT_FALSE(fs::exists(AtomicFile::backupPath(recordFile)));
    EXPECT_FALSE(fs::exists(AtomicFile::temporaryPath(recordFile)));
}

TEST_F(InstallRelocationTest, TheBreadcrumbIsCreatedThenAppendedOneLineEach)
{
    const fs::path breadcrumbs = root / "run/respawned-from-cache.log";
    const std::string line = utcTime + " " + oldAgent.string() + "\n";
    InstallRelocation::leaveBreadcrumb(root, oldAgent);
    EXPECT_THAT(readIfPresent(breadcrumbs), ::testing::MatchesRegex(line));
    InstallRelocation::leaveBreadcrumb(root, oldAgent);
    // The pattern must match the whole text, so `line + line` accepts exactly two entries: the
    // second call kept the first one and added its own.
    EXPECT_THAT(readIfPresent(breadcrumbs), ::testing::MatchesRegex(line + line));

    // Without a "run" folder nothing is written and nothing fails.
    fs::remove_all(root / "run");
    InstallRelocation::leaveBreadcrumb(root, oldAgent);
    EXPECT_FALSE(fs::exists(root / "run"));
}

// ---- The real agent ---------------------------------------------------------------------------------------------

namespace {

// Splits what /proc gives for "cmdline" and "environ", where a NUL ends each entry. For
// "--root\0x\0" the NULs at 6 and 8 give "--root" and "x". Text after the last NUL is dropped, and
// an empty text gives no parts.
std::vector<std::string> nulSeparated(const std::string& text)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\0', start)) != std::string::npos; start = end + 1)
        parts.push_back(text.substr(start, end - start));
    return parts;
}

class AgentRelocation : public ::testing::Test {
protected:
    AgentRelocation()
    {
        // Production demands a vendor allowlist; an empty one lets the agent come up.
        writeFile(root / "vendor/allowlist.json", R"({"revision": 1, "keys": []})");
        // Real copies, not links: /proc/<pid>/exe shows the resolved file, so two links to one
        // program could not be told apart. The copies keep the execute permission of the original.
        for (const fs::path& copy : {oldAgent, newAgent}) {
            fs::create_directories(copy.parent_path());
            fs::copy_file(MIRVALO_AGENTD, copy);
        }
        writeFile(root / "platform/installed-app.path", (home / "New.app").string());
        fs::create_directory_symlink(root, rootLink);
    }

    std::unique_ptr<RunningProgram> startOld(const Environment& extra = {}) const
    {
        Environment environment{{"HOME", home.path().string()}, {"PATH", "/usr/bin:/bin"},
            {"MIRVALO_MACHINE_ENROLLMENT", (home / "none.json").string()}};
        // Assigning by name lets a row add the marker or replace one of the values above.
        for (const auto& [name, value] : extra) environment[name] = value;
        return std::make_unique<RunningProgram>(oldAgent.string(), arguments, environment, home.path());
    }

    TemporaryFolder home;
    // A space in the root shows the arguments travel as they were given.
    fs::path root = home / "data root";
    fs::path oldAgent = root / "platform/previous-app/Old.app" / agentInBundle;
    fs::path newAgent = home / "New.app" / agentInBundle;
    fs::path breadcrumbs = root / "run/respawned-from-cache.log";
    // The root is given through a link: the rollback copy is still recognised under it.
    fs::path rootLink = home / "root link";
    // Built from `rootLink`, so it must be declared after it.
    std::vector<std::string> arguments{"--root", rootLink.string()};
};

} // namespace

TEST_F(AgentRelocation, AnAgentStartedFromTheRollbackCopyBecomesTheInstalledOne)
{
    auto agent = startOld();
    ASSERT_TRUE(agent->waitForError("plataforma arriba")) << agent->errors();
    const std::string errors = agent->errors();
    // A re-exec replaces the program but keeps the process, so the pid of the agent started first
    // still names the relaunched one.
    const std::string proc = "/proc/" + std::to_string(agent->pid());

    EXPECT_EQ(fs::read_symlink(proc + "/exe"), newAgent);
    // Only the program's own name changes. The root is passed on as the link it was given as, not
    // as the folder behind it.
    EXPECT_EQ(nulSeparated(readIfPresent(proc + "/cmdline")),
        (std::vector<std::string>{newAgent.string(), "--root", rootLink.string()}));
    const std::vector<std::string> environment = nulSeparated(readIfPresent(proc + "/environ"));
    // The marker carries the path of the copy that was left. Its presence is what stops a second
    // re-exec if the new program also ran from the cache.
    EXPECT_THAT(environment, ::testing::Contains("MIRVALO_RELAUNCHED_FROM_CACHE=" + oldAgent.string()));
    EXPECT_THAT(environment, ::testing::Contains("HOME=" + home.path().string()));

    // The fixture creates no "run" folder, and a breadcrumb is not written without one, so the
    // agent must have made it before relaunching.
    EXPECT_THAT(readIfPresent(breadcrumbs),
        ::testing::MatchesRegex(utcTime + " " + oldAgent.string() + "\n"));
    // One start is logged by the copy and one by the installed agent; both write to the same error
    // output, which survives the re-exec.
    EXPECT_EQ(occurrences(errors, "mirvalo-agentd (prod) arrancando"), 2u) << errors;
    EXPECT_NE(errors.find(" notice net.kelvandor.mirvalo.agentd: from=" + oldAgent.string() + " to=" +
                          newAgent.string() +
                          " [mirvalo_agentd] cerebro relanzado desde el caché de rollback — re-exec del instalado\n"),
        std::string::npos)
        << errors;
    // The first search finds the handover and the last one the second start, so this fails if the
    // handover were logged after the new agent came up.
    EXPECT_LT(errors.find("re-exec del instalado"), errors.rfind("arrancando")) << errors;
    // The installed app was recorded already: the relaunched agent writes nothing.
    EXPECT_EQ(errors.find("instalación registrada"), std::string::npos) << errors;

    // Exit code 0 shows that the relaunched program still answers SIGTERM with an orderly stop.
    agent->signal(SIGTERM);
    EXPECT_EQ(agent->waitForExit(), 0) << agent->errors();
}

TEST_F(AgentRelocation, WithoutAWayOutTheAgentRunsOnFromTheCopyAndSaysWhy)
{
    const fs::path cachedApp = root / "platform/previous-app/Old.app";
    struct Row {
        const char* name;
        Environment extra;
        std::string record;
        std::string reason;
    };
    // The first row's record is valid, so the marker alone holds the agent back, and its value
    // need not be this agent's path. "Empty.app" is never created.
    const Row rows[] = {
        {"the marker already set", {{"MIRVALO_RELAUNCHED_FROM_CACHE", "/elsewhere"}}, (home / "New.app").string(),
            loopReason},
        {"a record inside the cache", {}, cachedApp.string(), ownCacheReason},
        {"a record without an agent", {}, (home / "Empty.app").string(),
            "el binario instalado no existe: " + (home / "Empty.app" / agentInBundle).string()},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        writeFile(root / "platform/installed-app.path", row.record);
        auto agent = startOld(row.extra);
        ASSERT_TRUE(agent->waitForError("plataforma arriba")) << agent->errors();
        const std::string errors = agent->errors();
        // The whole line is matched up to its end: level error, the running executable, then the
        // fixed text followed directly by the row's reason.
        EXPECT_NE(errors.find(" error net.kelvandor.mirvalo.agentd: executable=" + oldAgent.string() +
                              " [mirvalo_agentd] " + degradedLine + row.reason + "\n"),
            std::string::npos)
            << errors;
        // A single start together with the old program behind /proc/<pid>/exe shows that no
        // re-exec took place.
        EXPECT_EQ(occurrences(errors, "arrancando"), 1u) << errors;
        EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(agent->pid()) + "/exe"), oldAgent);
        // The breadcrumb belongs to a relaunch only; a degraded agent reports itself in the log
        // instead.
        EXPECT_FALSE(fs::exists(breadcrumbs));
        agent->signal(SIGTERM);
        // The rows share one root, so each agent must be gone before the next one starts on it.
        EXPECT_EQ(agent->waitForExit(), 0) << agent->errors();
    }
}
