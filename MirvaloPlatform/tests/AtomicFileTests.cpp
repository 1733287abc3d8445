/*
 * Exercises replacing a file's content through a temporary sibling, with and without a kept
 * backup. Paths derive from the target: `control.json` gives `.control.json.tmp` and
 * `control.json.bak` in the same folder. The tests check what stands on disk after a success,
 * after a failure and when leftovers of an earlier run are present.
 */
#include <gtest/gtest.h>

#include "MirvaloPlatform/AtomicFile.h"
#include "MirvaloPlatform/SystemError.h"
#include "tests/support/ProcessTestSupport.h"
#include "tests/support/TemporaryFolder.h"

#include <sys/stat.h>

using namespace mirvalo;
using testsupport::readFile;
using testsupport::writeFile;
using testsupport::modeOf;
namespace fs = std::filesystem;

TEST(AtomicFile, KeepsThePreviousContentAsBackup)
{
    testsupport::TemporaryFolder folder;
    const fs::path target = folder / "control.json";
    EXPECT_EQ(AtomicFile::temporaryPath(target), folder / ".control.json.tmp");
    EXPECT_EQ(AtomicFile::backupPath(target), folder / "control.json.bak");

    AtomicFile::write("first", target);
    EXPECT_EQ(readFile(target), "first");
    EXPECT_FALSE(fs::exists(folder / "control.json.bak"));
    EXPECT_FALSE(fs::exists(folder / ".control.json.tmp"));

    AtomicFile::write("second", target);
    EXPECT_EQ(readFile(target), "second");
    EXPECT_EQ(readFile(folder / "control.json.bak"), "first");

    // Empty content is a real write: the target becomes empty and the backup moves on from "first"
    // to "second", so one generation is kept.
    AtomicFile::write("", target);
    EXPECT_EQ(readFile(target), "");
    EXPECT_EQ(readFile(folder / "control.json.bak"), "second");
    EXPECT_FALSE(fs::exists(folder / ".control.json.tmp"));
}

TEST(AtomicFile, StaleBackupWithoutTargetIsLeftAlone)
{
    testsupport::TemporaryFolder folder;
    writeFile(folder / "flags.json.bak", "stale");
    AtomicFile::write("{}", folder / "flags.json");
    EXPECT_EQ(readFile(folder / "flags.json"), "{}");
    EXPECT_EQ(readFile(folder / "flags.json.bak"), "stale");
}

TEST(AtomicFile, FailedWriteLeavesTargetAndBackupAsTheyWere)
{
    testsupport::TemporaryFolder folder;
    const fs::path target = folder / "installed.json";
    AtomicFile::write("one", target);
    // Two writes are needed so that target and backup hold different text, "two" and "one", and
    // the failed third write could be seen disturbing either.
    AtomicFile::write("two", target);
    // Something that cannot be written stands where the temporary file goes.
    fs::create_directory(folder / ".installed.json.tmp");
    EXPECT_THROW(AtomicFile::write("three", target), SystemError);
    EXPECT_EQ(readFile(target), "two");
    EXPECT_EQ(readFile(folder / "installed.json.bak"), "one");

    // A missing folder is not created.
    EXPECT_THROW(AtomicFile::write("x", folder / "missing" / "file.json"), SystemError);
    EXPECT_FALSE(fs::exists(folder / "missing"));
}

TEST(AtomicFile, ReplaceWithModeNeverWidensAccessAndKeepsNoBackup)
{
    testsupport::TemporaryFolder folder;
    const fs::path target = folder / "token";
    writeFile(target, "old");
    fs::permissions(target, fs::perms(0644));
    // A stale temporary file from a crash, readable by everyone.
    writeFile(folder / ".token.tmp", "stale and longer");
    fs::permissions(folder / ".token.tmp", fs::perms(0644));

    // The stale text is longer than "new", so reusing that file without truncation would leave
    // "newle and longer". Its 0644 mode must not carry over either, since the target has to end at
    // exactly 0600.
    AtomicFile::replace("new", target, 0600);
    EXPECT_EQ(readFile(target), "new");
    EXPECT_EQ(modeOf(target), 0600u);
    EXPECT_FALSE(fs::exists(folder / "token.bak"));
    EXPECT_FALSE(fs::exists(folder / ".token.tmp"));
}
