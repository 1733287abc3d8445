/*
 * Checks ownership, write access and executability of paths as the kernel grants them to the
 * effective user. Root passes most permission checks, so the refusals are observed from a forked
 * child that has switched to an unprivileged id. The parts that need such a switch run just when
 * the tests are root.
 */
#include <gtest/gtest.h>

#include "MirvaloPlatform/FileAccess.h"
#include "MirvaloPlatform/SystemError.h"
#include "tests/support/TemporaryFolder.h"

#include <sys/wait.h>
#include <unistd.h>

using namespace mirvalo;
namespace fs = std::filesystem;

namespace {

// What `check` gives in a child process running with the effective user id `uid` (the tests run as root).
bool asUser(uid_t uid, bool (*check)(const fs::path&), const fs::path& path)
{
    // The answer travels back as the exit status: 0 for true, 1 for false, and 2 when the ids
    // could not be changed, which is reported as a test failure and not as a refusal.
    const pid_t child = ::fork();
    if (child == 0) {
        // The group goes first, because once the user id is dropped the process may no longer
        // change its group.
        if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(2);
        ::_exit(check(path) ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) < 2) << "setresuid";
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace

TEST(FileAccess, OwnerAndAccessAsTheKernelJudgesThemForTheEffectiveUser)
{
    if (::geteuid() != 0) GTEST_SKIP() << "necesita root para cambiar de usuario";
    testsupport::TemporaryFolder folder;
    // The unprivileged child must be able to pass through the parent folder, or both inner folders
    // would look unwritable to it.
    fs::permissions(folder.path(), fs::perms::all);
    const fs::path closed = folder / "closed";
    const fs::path open = folder / "open";
    fs::create_directories(closed);
    fs::create_directories(open);
    // This is mode 0755: others may list and enter the folder but not write to it.
    fs::permissions(closed, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec
            | fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(open, fs::perms::all);
    ASSERT_EQ(::chown(open.c_str(), 4242, 4242), 0);

    EXPECT_EQ(FileAccess::ownerOf(closed), 0U);
    EXPECT_EQ(FileAccess::ownerOf(open), 4242U);
    EXPECT_TRUE(FileAccess::writableByEffectiveIds(closed));
    EXPECT_FALSE(asUser(65534, FileAccess::writableByEffectiveIds, closed));
    EXPECT_TRUE(asUser(65534, FileAccess::writableByEffectiveIds, open));
    try {
        FileAccess::ownerOf(folder / "missing");
        ADD_FAILURE() << "sin error";
    } catch (const SystemError& error) {
        EXPECT_EQ(error.description(), "no se pudieron leer los atributos de " + (folder / "missing").string()
                + ": No such file or directory (errno 2)");
    }
}

TEST(FileAccess, ExecutableFileIsARegularFileTheEffectiveUserMayRun)
{
    testsupport::TemporaryFolder folder;
    fs::permissions(folder.path(), fs::perms::all);
    testsupport::writeFile(folder / "runnable", "#!/bin/sh\n");
    testsupport::writeFile(folder / "plain", "text");
    testsupport::writeFile(folder / "ownerOnly", "#!/bin/sh\n");
    // This gives 0705, so user 65534 gets its execute right from the bits for others.
    fs::permissions(folder / "runnable", fs::perms::owner_all | fs::perms::others_exec | fs::perms::others_read);
    fs::permissions(folder / "ownerOnly", fs::perms::owner_all);
    fs::create_symlink(folder / "runnable", folder / "link");
    EXPECT_TRUE(FileAccess::executableFile(folder / "runnable"));
    EXPECT_TRUE(FileAccess::executableFile(folder / "link"));
    // Holds for root too, which needs at least one execute bit on a regular file.
    EXPECT_FALSE(FileAccess::executableFile(folder / "plain"));
    // The folder has all its execute bits set, so the refusal comes from its not being a regular
    // file.
    EXPECT_FALSE(FileAccess::executableFile(folder.path()));
    EXPECT_FALSE(FileAccess::executableFile(folder / "missing"));
    if (::geteuid() == 0) {
        EXPECT_TRUE(asUser(65534, FileAccess::executableFile, folder / "runnable"));
        EXPECT_FALSE(asUser(65534, FileAccess::executableFile, folder / "ownerOnly"));
    }
}
