#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>

#include "MirvaloPlatform/FileLock.h"
#include "tests/support/TemporaryFolder.h"

using namespace mirvalo;
using Outcome = ExclusiveFileLock::Outcome;
namespace fs = std::filesystem;

namespace {

mode_t modeOf(const fs::path& path)
{
    struct stat seen {};
    return ::lstat(path.c_str(), &seen) == 0 ? seen.st_mode & 07777 : 0;
}

} // namespace

TEST(ExclusiveFileLock, OneHolderAtATimeAndTheFileStays)
{
    testsupport::TemporaryFolder folder;
    const fs::path file = folder / "applier.lock";
    const mode_t mask = ::umask(077);
    ExclusiveFileLock first = ExclusiveFileLock::tryAcquire(file, 0644);
    ::umask(mask);
    ASSERT_EQ(first.outcome(), Outcome::held);
    EXPECT_EQ(modeOf(file), 0644u);

    // Another open file, as another process has, finds it taken and does not wait.
    EXPECT_EQ(ExclusiveFileLock::tryAcquire(file, 0644).outcome(), Outcome::heldElsewhere);
    first.release();
    EXPECT_EQ(ExclusiveFileLock::tryAcquire(file, 0644).outcome(), Outcome::held);
    EXPECT_TRUE(fs::exists(file));

    // An existing file keeps its mode; a missing folder or a link in the file's place makes it unavailable.
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(ExclusiveFileLock::tryAcquire(file, 0644).outcome(), Outcome::held);
    EXPECT_EQ(modeOf(file), 0600u);
    EXPECT_EQ(ExclusiveFileLock::tryAcquire(folder / "missing/applier.lock", 0644).outcome(), Outcome::unavailable);
    fs::create_symlink(file, folder / "link.lock");
    EXPECT_EQ(ExclusiveFileLock::tryAcquire(folder / "link.lock", 0644).outcome(), Outcome::unavailable);
}

// A program started while the lock is held gets no copy of its descriptor: the release frees the lock at once.
TEST(ExclusiveFileLock, AProgramStartedMeanwhileDoesNotKeepTheLock)
{
    testsupport::TemporaryFolder folder;
    const fs::path file = folder / "applier.lock";
    ExclusiveFileLock lock = ExclusiveFileLock::tryAcquire(file, 0644);
    ASSERT_EQ(lock.outcome(), Outcome::held);
    const pid_t child = ::fork();
    if (child == 0) {
        ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ASSERT_GT(child, 0);
    lock.release();
    EXPECT_EQ(ExclusiveFileLock::tryAcquire(file, 0644).outcome(), Outcome::held);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
}
