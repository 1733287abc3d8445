// Start-up recovery over temporary roots: one table of what an interrupted install, update or platform swap
// leaves behind and what recovery makes of it, the lines it logs included; then the real agent putting a parked
// bundle back before its scan and starting it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "MirvaloPlatform/FileLock.h"
#include "MirvaloPlatform/ProcessHandle.h"
#include "MirvaloPlatform/ProcessLauncher.h"
#include "MirvaloProtocol/MirvaloJSON.h"
#include "tests/support/Eventually.h"
#include "mirvalo_agentd/updates/ApplierLock.h"
#include "mirvalo_agentd/updates/ServiceUpdater.h"
#include "mirvalo_agentd/updates/UpdateRecovery.h"
#include "tests/integration/RunningProgram.h"
#include "tests/support/TemporaryFolder.h"

using namespace mirvalo;
using testsupport::readIfPresent;
using testsupport::TemporaryFolder;
using testsupport::writeFile;
namespace fs = std::filesystem;

namespace {

// Builds a throwaway root on disk for each interrupted state, runs recovery over it and compares
// both the log lines and the tree left behind. In the table test a row arranges the folders,
// recovery runs once, the fixture's sink gathers the lines, and the row's check then inspects the
// result. Two further tests need live processes: a hook group that recovery must end, and the real
// agent started over a prepared root. The existence and mode helpers look at a link itself and not
// its target, so a dangling link counts as present.
bool present(const fs::path& path)
{
    // Only a definite absence gives false. A lookup that fails for another reason reports a
    // different type, so the entry still counts as present and an EXPECT_FALSE on it fails.
    std::error_code ignored;
    return fs::symlink_status(path, ignored).type() != fs::file_type::not_found;
}

// Gives the permission bits of the entry itself. A missing path yields 0, so comparing with a
// non-zero mode also proves that the file exists.
mode_t modeOf(const fs::path& path)
{
    struct stat seen {};
    return ::lstat(path.c_str(), &seen) == 0 ? seen.st_mode & 07777 : 0;
}

// Whether `pid` is a process that has not ended: gone or a zombie waiting for its parent are both ended.
bool runs(pid_t pid)
{
    // The state letter follows the program name, which is in parentheses and may itself contain
    // spaces or a ')'. Searching from the end handles that: in "12 (a) b) S 1" the last ')' is
    // followed by a space and then S, hence the + 2.
    const std::string stat = readIfPresent("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t nameEnd = stat.rfind(')');
    return nameEnd != std::string::npos && nameEnd + 2 < stat.size() && stat[nameEnd + 2] != 'Z';
}

// The marker need not be JSON: the rows compare it as plain text to tell a parked copy ("old")
// from a live one ("new").
void makeBundle(const fs::path& folder, const std::string& marker)
{
    writeFile(folder / "manifest.json", marker);
}

// Call this after the folder's contents are written, since creating an entry in a folder refreshes
// its modification time.
void age(const fs::path& path, std::chrono::seconds by)
{
    fs::last_write_time(path, fs::file_time_type::clock::now() - by);
}

// Another process holding the applier's lock, as a working applier does, until it goes.
class LockHolder {
public:
    // Returns only once the child has reported, through the pipe, that it holds the lock, so
    // recovery can't run before the lock is taken.
    explicit LockHolder(const fs::path& root)
    {
        int ready[2];
        if (::pipe(ready) != 0) throw std::runtime_error("pipe");
        child_ = ::fork();
        if (child_ == 0) {
            ::close(ready[0]);
            // The lock must stay a named object in the child: it lives through the pause below,
            // until the destructor kills the process.
            ExclusiveFileLock lock = ApplierLock::tryAcquire(root);
            const char held = lock.outcome() == ExclusiveFileLock::Outcome::held ? '1' : '0';
            (void)::write(ready[1], &held, 1);
            ::pause();
            ::_exit(0);
        }
        ::close(ready[1]);
        // Stays '0' when the read meets end of file, because the fork failed or the child died
        // before writing. That end arrives only because the parent has already closed its own
        // write end.
        char held = '0';
        (void)::read(ready[0], &held, 1);
        ::close(ready[0]);
        if (held != '1') throw std::runtime_error("the holder did not get the lock");
    }
    // The wait matters as much as the kill: the child has really ended when this returns, so the
    // table test can take the lock straight afterwards.
    ~LockHolder()
    {
        ::kill(child_, SIGKILL);
        ::waitpid(child_, nullptr, 0);
    }

private:
    pid_t child_ = -1;
};

// One fixture serves every row, so the logger and the collected lines are shared and the loop has
// to clear the lines between rows.
class UpdateRecoveryTable : public ::testing::Test {
protected:
    UpdateRecoveryTable()
    {
        // Cuts a line down to its level and message, dropping what varies. For "T warning s [test]
        // x" the level starts at 2 and ends before the space at 9, giving "warning x".
        logger.setSink([this](std::string_view line) {
            const std::size_t levelStart = line.find(' ') + 1;
            const std::string_view level = line.substr(levelStart, line.find(' ', levelStart) - levelStart);
            const std::string marker = "[test] ";
            std::lock_guard guard(mutex);
            lines.push_back(std::string(level) + " " + std::string(line.substr(line.find(marker) + marker.size())));
        });
    }

    // The second argument is the name that appears in brackets in each line; the "[test] " marker
    // in the sink has to match it.
    Logger logger{"net.kelvandor.mirvalo.agentd", "test"};
    std::mutex mutex;
    std::vector<std::string> lines;
};

struct Case {
    const char* name;
    std::function<void(const fs::path& root, const fs::path& outside)> arrange;
    // Compared whole and in order, so an empty list asserts that recovery stayed silent.
    std::vector<std::string> logged;
    // Runs after recovery has returned and any lock holder has been killed.
    std::function<void(const fs::path& root, const fs::path& outside)> check;
    bool applierWorking = false;
};

// These two have to be defined above the table: it copies them while being initialised, and within
// one source file that happens in order of definition.
const std::string restoredA = "warning swap interrumpido recuperado: a.mirvaloservice restaurado desde previous/";
const std::string platformRestored = "warning swap de plataforma interrumpido: current restaurado desde previous";

// Where a row expects several lines, their order fixes the order of the work: staging, then parked
// bundles, then the platform.
const Case cases[] = {
    {"an empty staging folder: nothing removed, nothing logged",
        [](const fs::path&, const fs::path&) {}, {},
        [](const fs::path& root, const fs::path&) { EXPECT_TRUE(fs::is_directory(root / "staging")); }},
    {"two staging entries, one holding a folder its owner cannot enter",
        [](const fs::path& root, const fs::path&) {
            // The logged count covers entries directly under staging, whatever they contain:
            // install-1 and the dot-named .update-2 make 2.
            writeFile(root / "staging/install-1/extracted/locked/file", "x");
            // Has to follow the write above. An ordinary user can't list or empty such a folder,
            // so the sweep must restore access before it descends.
            fs::permissions(root / "staging/install-1/extracted/locked", fs::perms::none);
            writeFile(root / "staging/.update-2/artifact.zip", "zip");
        },
        {"warning staging huérfano barrido (2 entradas)"},
        [](const fs::path& root, const fs::path&) {
            EXPECT_TRUE(fs::is_empty(root / "staging"));
        }},
    {"links under staging, previous and platform: removed or moved as links, their targets untouched",
        [](const fs::path& root, const fs::path& outside) {
            writeFile(outside / "kept/file", "kept");
            // A mode of 0500 makes a stray permission change visible: a sweep that opened up
            // folders through the link would alter it, and the check looks for exactly 0500.
            fs::permissions(outside / "kept", fs::perms::owner_read | fs::perms::owner_exec);
            fs::create_directory_symlink(outside / "kept", root / "staging/link");
            fs::create_directory_symlink(outside / "kept", root / "previous/a.mirvaloservice");
            fs::create_directory_symlink(outside / "kept", root / "platform/previous");
            fs::create_directory_symlink(outside / "kept", root / "platform/staged-link");
            // The link's own time is old, its target's is new: only the link's counts.
            const timespec old[2] = {{0, UTIME_OMIT}, {1, 0}};
            ::utimensat(AT_FDCWD, (root / "platform/staged-link").c_str(), old, AT_SYMLINK_NOFOLLOW);
        },
        {"warning staging huérfano barrido (1 entradas)", restoredA, platformRestored,
            "warning staged de plataforma huérfano barrido: staged-link"},
        [](const fs::path& root, const fs::path& outside) {
            EXPECT_TRUE(fs::is_empty(root / "staging"));
            EXPECT_TRUE(fs::is_symlink(root / "services/a.mirvaloservice"));
            EXPECT_TRUE(fs::is_symlink(root / "platform/current"));
            EXPECT_FALSE(present(root / "platform/staged-link"));
            EXPECT_EQ(readIfPresent(outside / "kept/file"), "kept");
            EXPECT_EQ(modeOf(outside / "kept"), 0500u);
            // Gives write permission back so that the temporary folder can be deleted with its
            // contents.
            fs::permissions(outside / "kept", fs::perms::owner_all);
        }},
    {"a parked bundle whose live copy is missing goes back",
        [](const fs::path& root, const fs::path&) { makeBundle(root / "previous/a.mirvaloservice", "old"); },
        {restoredA},
        [](const fs::path& root, const fs::path&) {
            EXPECT_EQ(readIfPresent(root / "services/a.mirvaloservice/manifest.json"), "old");
            EXPECT_FALSE(present(root / "previous/a.mirvaloservice"));
        }},
    {"a parked copy beside a live one, or beside a dangling link, stays parked",
        [](const fs::path& root, const fs::path& outside) {
            makeBundle(root / "previous/a.mirvaloservice", "old");
            makeBundle(root / "services/a.mirvaloservice", "new");
            makeBundle(root / "previous/b.mirvaloservice", "old");
            // A test that follows links would call this name free and move the parked copy over
            // it. The link itself occupies the name, so the copy must stay.
            fs::create_directory_symlink(outside / "gone", root / "services/b.mirvaloservice");
        },
        {},
        [](const fs::path& root, const fs::path&) {
            EXPECT_EQ(readIfPresent(root / "services/a.mirvaloservice/manifest.json"), "new");
            EXPECT_EQ(readIfPresent(root / "previous/a.mirvaloservice/manifest.json"), "old");
            EXPECT_TRUE(fs::is_symlink(root / "services/b.mirvaloservice"));
            EXPECT_EQ(readIfPresent(root / "previous/b.mirvaloservice/manifest.json"), "old");
        }},
    {"other names in previous are ignored, the suffix taken as written",
        [](const fs::path& root, const fs::path&) {
            makeBundle(root / "previous/a.bundle", "x");
            // Differs from the real suffix only in letter case, which shows that the match is
            // case-sensitive.
            makeBundle(root / "previous/a.MirvaloService", "x");
            writeFile(root / "previous/notes.txt", "x");
        },
        {},
        [](const fs::path& root, const fs::path&) {
            for (const char* name : {"a.bundle", "a.MirvaloService", "notes.txt"}) {
                EXPECT_TRUE(present(root / "previous" / name)) << name;
                EXPECT_FALSE(present(root / "services" / name)) << name;
            }
        }},
    {"platform/previous alone becomes current",
        [](const fs::path& root, const fs::path&) { writeFile(root / "platform/previous/version", "1"); },
        {platformRestored},
        [](const fs::path& root, const fs::path&) {
            EXPECT_EQ(readIfPresent(root / "platform/current/version"), "1");
            EXPECT_FALSE(present(root / "platform/previous"));
        }},
    {"platform/previous beside current, or beside a dangling link named current, stays",
        [](const fs::path& root, const fs::path& outside) {
            writeFile(root / "platform/previous/version", "1");
            fs::create_directory_symlink(outside / "gone", root / "platform/current");
        },
        {},
        [](const fs::path& root, const fs::path&) {
            EXPECT_EQ(readIfPresent(root / "platform/previous/version"), "1");
            EXPECT_TRUE(fs::is_symlink(root / "platform/current"));
        }},
    {"platform staging folders 601 s old go, 599 s old stay, other names are not touched",
        [](const fs::path& root, const fs::path&) {
            writeFile(root / "platform/staged-old/app.zip", "x");
            writeFile(root / "platform/staged-new/app.zip", "x");
            writeFile(root / "platform/other/app.zip", "x");
            // The age limit lies between the two values. The younger folder keeps ageing until
            // recovery looks at it, so slow work between here and the run eats into its margin.
            age(root / "platform/staged-old", std::chrono::seconds(601));
            age(root / "platform/staged-new", std::chrono::seconds(599));
            // Far older than the limit, so only its name can be what spares it.
            age(root / "platform/other", std::chrono::seconds(6000));
        },
        {"warning staged de plataforma huérfano barrido: staged-old",
            "info staged de plataforma reciente — barrido diferido: staged-new"},
        [](const fs::path& root, const fs::path&) {
            EXPECT_FALSE(present(root / "platform/staged-old"));
            EXPECT_TRUE(present(root / "platform/staged-new/app.zip"));
            EXPECT_TRUE(present(root / "platform/other/app.zip"));
        }},
    {"a working applier holds the lock: platform untouched, the rest repaired",
        [](const fs::path& root, const fs::path&) {
            writeFile(root / "staging/install-1/x", "x");
            makeBundle(root / "previous/a.mirvaloservice", "old");
            // Both platform leftovers in this row would be repaired if the lock were free:
            // previous stands alone and the staged folder is 6000 s old. Their survival therefore
            // comes from the lock.
            writeFile(root / "platform/previous/version", "1");
            writeFile(root / "platform/staged-old/app.zip", "x");
            age(root / "platform/staged-old", std::chrono::seconds(6000));
        },
        {"warning staging huérfano barrido (1 entradas)", restoredA,
            "info applier activo — recuperación de plataforma diferida a él"},
        [](const fs::path& root, const fs::path&) {
            EXPECT_TRUE(fs::is_empty(root / "staging"));
            EXPECT_TRUE(present(root / "services/a.mirvaloservice"));
            EXPECT_TRUE(present(root / "platform/previous/version"));
            EXPECT_FALSE(present(root / "platform/current"));
            EXPECT_TRUE(present(root / "platform/staged-old/app.zip"));
        },
        true},
    {"no usable run folder: the platform part is skipped silently, the rest repaired",
        [](const fs::path& root, const fs::path&) {
            // Works because the folder is still empty here. With a plain file in its place the
            // lock file can't be created, even by root, whom permissions alone would not stop.
            fs::remove(root / "run");
            writeFile(root / "run", "a file where the folder should be");
            writeFile(root / "staging/install-1/x", "x");
            makeBundle(root / "previous/a.mirvaloservice", "old");
            writeFile(root / "platform/previous/version", "1");
        },
        {"warning staging huérfano barrido (1 entradas)", restoredA},
        [](const fs::path& root, const fs::path&) {
            EXPECT_TRUE(fs::is_empty(root / "staging"));
            EXPECT_TRUE(present(root / "services/a.mirvaloservice"));
            EXPECT_TRUE(present(root / "platform/previous/version"));
            EXPECT_FALSE(present(root / "platform/current"));
        }},
    {"missing staging, previous and platform folders: nothing to do, nothing logged",
        [](const fs::path& root, const fs::path&) {
            // A plain remove is enough, as these folders were created empty just before. The row
            // has nothing to inspect afterwards: the empty log and recovery returning normally are
            // the result.
            for (const char* folder : {"staging", "previous", "platform"}) fs::remove(root / folder);
        },
        {}, [](const fs::path&, const fs::path&) {}},
};

} // namespace

TEST_F(UpdateRecoveryTable, RepairsWhatAnInterruptionLeftAndNothingElse)
{
    for (const Case& row : cases) {
        // All rows share one test, so the row's name has to be attached to each failure; the
        // expectations don't abort, and later rows still run.
        SCOPED_TRACE(row.name);
        TemporaryFolder caseHome;
        const fs::path caseRoot = caseHome / "root";
        // Lies beside the root, not within it, so link targets are reached only by following a
        // link.
        const fs::path caseOutside = caseHome / "outside";
        for (const char* folder : {"staging", "previous", "services", "platform", "run"})
            fs::create_directories(caseRoot / folder);
        fs::create_directories(caseOutside);
        row.arrange(caseRoot, caseOutside);
        {
            std::lock_guard guard(mutex);
            lines.clear();
        }
        {
            // Scoped to this block so that the holder is gone before the lock is tried again
            // below.
            std::unique_ptr<LockHolder> applier;
            if (row.applierWorking) applier = std::make_unique<LockHolder>(caseRoot);
            // Under this mask a file requested with 0644 would come out as 0600, so finding 0644
            // later proves that the mode was set explicitly. The mask belongs to the whole process
            // and is put back at once.
            const mode_t mask = ::umask(077);
            UpdateRecovery::run(caseRoot, logger);
            ::umask(mask);
        }
        EXPECT_EQ(lines, row.logged);
        row.check(caseRoot, caseOutside);
        // False only for the row that replaces the folder with a file. The row without a platform
        // folder does pass through here, so the lock file is expected there too.
        if (fs::is_directory(caseRoot / "run")) {
            // Made with exactly 0644 whatever the creation mask, and released before recovery returned.
            EXPECT_EQ(modeOf(caseRoot / ApplierLock::relativePath), 0644u);
            EXPECT_EQ(ApplierLock::tryAcquire(caseRoot).outcome(), ExclusiveFileLock::Outcome::held);
        }
    }
}

// A hook of an update whose agent was killed still runs, with a child, both deaf to SIGTERM: recovery ends the
// whole group before it sweeps the update away. A record whose pid runs another program is left alone.
TEST(UpdateRecoveryHooks, AMigrationHookLeftRunningIsEndedWithItsGroupBeforeTheSweep)
{
    TemporaryFolder home;
    const fs::path root = home / "root";
    const fs::path update = root / "staging/update-1";
    fs::create_directories(update);
    const fs::path childFile = home / "child.pid";
    // An ignored signal stays ignored in child processes, so sleep is deaf to SIGTERM as well. The
    // final wait keeps the shell alive as the leader, and the child's pid is written outside the
    // root.
    LaunchRequest request{.executable = "/bin/sh",
        .arguments = {"-c", "trap '' TERM; sleep 600 & echo $! > '" + childFile.string() + "'; wait"},
        .environment = {{"PATH", "/usr/bin:/bin"}}};
    const LaunchResult launched = ProcessLauncher::launch(request);
    ASSERT_EQ(launched.error, 0);
    const std::optional<ProcessHandle> hook = ProcessHandle::open(launched.pid);
    ASSERT_TRUE(hook);
    // The shell creates the file before echo fills it, so waiting for mere existence could leave
    // stol with an empty string.
    ASSERT_TRUE(testsupport::eventually([&] { return !readIfPresent(childFile).empty(); }));
    const pid_t child = static_cast<pid_t>(std::stol(readIfPresent(childFile)));
    auto recordOf = [](pid_t pid, const std::string& executable) {
        return MirvaloJSON::encode(JSONValue(JSONValue::Object{{"serviceId", JSONValue("net.example.uno")},
            {"pid", JSONValue(static_cast<double>(pid))}, {"executable", JSONValue(executable)}}));
    };
    // Names the program that really runs under this pid, so this record, unlike the next one,
    // identifies a hook to end.
    writeFile(update / ServiceUpdater::hookRecordName, recordOf(launched.pid, "/bin/sh"));
    // This very test program under another program's name: not a hook of ours.
    writeFile(root / "staging/update-2" / ServiceUpdater::hookRecordName, recordOf(::getpid(), "/bin/sh"));

    Logger logger("net.kelvandor.mirvalo.agentd", "test");
    std::vector<std::string> lines;
    logger.setSink([&](std::string_view line) { lines.emplace_back(line); });
    UpdateRecovery::run(root, logger);

    // 128 + 9 = 137: the hook ended by SIGKILL, as the ignored SIGTERM could not have ended it.
    EXPECT_EQ(hook->reap(), 128 + SIGKILL);
    // The sleep is the shell's child, not this test's, so it can't be waited for and is polled
    // through /proc instead.
    EXPECT_TRUE(testsupport::eventually([&] { return !runs(child); }));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_THAT(lines[0], ::testing::EndsWith("[test] hook de migración huérfano terminado: net.example.uno (pid " +
                                              std::to_string(launched.pid) + ")"));
    // Both folders count: the record of a foreign process protects that process, not the update
    // folder holding the record.
    EXPECT_THAT(lines[1], ::testing::EndsWith("[test] staging huérfano barrido (2 entradas)"));
    EXPECT_TRUE(fs::is_empty(root / "staging"));
}

// The real agent repairs before it scans: a bundle an update parked comes back, is discovered and runs.
TEST(AgentStartUpRecovery, APutBackBundleIsDiscoveredAndStarted)
{
    TemporaryFolder home;
    const fs::path root = home / "root";
    const fs::path parked = root / "previous/net.example.uno.mirvaloservice";
    writeFile(parked / "manifest.json", R"({"id": "net.example.uno", "version": "1.0.0", "displayName": "Prueba", )"
                                        R"("executables": {"linux-x86_64": "bin/service"}})");
    writeFile(parked / "bin/behaviour.json", "{}");
    // The write above has already created bin. The copy keeps the source's permissions, so the
    // service stays executable.
    fs::copy_file(MIRVALO_TEST_SERVICE, parked / "bin/service");
    writeFile(root / "staging/install-1/artifact.zip", "cut short");

    testsupport::RunningProgram agent(MIRVALO_AGENTD, {"--dev", "--root", root.string()},
        {{"HOME", home.path().string()}, {"PATH", "/usr/bin:/bin"}}, home.path());
    // The log is read once, right after this line appears, so everything searched for below must
    // have been written by then.
    ASSERT_TRUE(agent.waitForError("plataforma arriba")) << agent.errors();
    const std::string errors = agent.errors();

    const auto swept = errors.find("[mirvalo_agentd] staging huérfano barrido (1 entradas)");
    const auto restored =
        errors.find("[mirvalo_agentd] swap interrumpido recuperado: net.example.uno.mirvaloservice restaurado desde "
                    "previous/");
    const auto running = errors.find("id=net.example.uno [mirvalo_agentd] running");
    // These must stop the test before the comparisons: npos is the largest value, so a missing
    // "running" line would otherwise satisfy restored < running.
    ASSERT_NE(swept, std::string::npos) << errors;
    ASSERT_NE(restored, std::string::npos) << errors;
    ASSERT_NE(running, std::string::npos) << errors;
    // Needs no check of its own: if the start line is missing, npos is not less than swept and
    // this fails.
    EXPECT_LT(errors.find("arrancando"), swept);
    EXPECT_LT(swept, restored);
    EXPECT_LT(restored, running);
    EXPECT_NE(errors.find("services=1 [mirvalo_agentd] plataforma arriba"), std::string::npos) << errors;
    EXPECT_TRUE(fs::is_empty(root / "staging"));
    EXPECT_FALSE(fs::exists(parked));
    EXPECT_EQ(modeOf(root / "run/applier.lock"), 0644u);

    // A clean stop is part of the test: the agent has to handle SIGTERM and exit with 0 while the
    // restored service is running.
    agent.signal(SIGTERM);
    EXPECT_EQ(agent.waitForExit(), 0) << agent.errors();
}
