/*
 * Exercises copying a folder tree without following links, swapping two entries, and moving one
 * without replacing another. The fixture builds a fresh source tree for each test and leaves the
 * destination absent, since the copy expects to create it. Copy failures arrive as exceptions,
 * while the swap and the move return 0 or an errno.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "MirvaloPlatform/SystemError.h"
#include "MirvaloPlatform/TreeCopy.h"
#include "tests/support/TemporaryFolder.h"

using namespace mirvalo;
using namespace mirvalo::testsupport;
namespace fs = std::filesystem;

namespace {

// Looks at the entry itself, not a link's target. The mask keeps the setuid, setgid and sticky
// bits beside the permissions, and a failed lookup gives 0.
unsigned modeOf(const fs::path& path)
{
    struct stat seen {};
    return ::lstat(path.c_str(), &seen) == 0 ? seen.st_mode & 07777 : 0;
}

class TreeCopyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        writeFile(source / "a.txt", "a");
        // 3 << 20 is 3145728 bytes, or 3 MiB, so the copy is tried on more than a tiny file.
        writeFile(source / "sub/deeper/b.bin", std::string(3 << 20, 'b'));
        fs::create_directories(source / "empty");
    }

    // The copy's refusal: the relative path of the entry refused, or "" when it went through.
    std::string refusedEntry()
    {
        // An earlier attempt may have left a copy behind, and an existing destination would fail
        // for another reason.
        fs::remove_all(destination);
        try {
            copyTreeFollowingNoLink(source, destination);
        } catch (const NotRegularEntryError& error) {
            return error.relativePath();
        }
        return "";
    }

    TemporaryFolder folder;
    fs::path source = folder / "source";
    fs::path destination = folder / "copy";
};

} // namespace

TEST_F(TreeCopyTest, CopiesContentsAndMasksTheModes)
{
    ::chmod((source / "a.txt").c_str(), 06777);
    ::chmod((source / "sub").c_str(), 01777);
    ::chmod((source / "sub/deeper/b.bin").c_str(), 0600);
    copyTreeFollowingNoLink(source, destination);
    EXPECT_EQ(readFile(destination / "a.txt"), "a");
    EXPECT_EQ(readFile(destination / "sub/deeper/b.bin"), std::string(3 << 20, 'b'));
    EXPECT_TRUE(fs::is_directory(destination / "empty"));
    // 06777 loses setuid, setgid and the write bits of group and others, leaving 0755. The 0600
    // file below stays as it is: the mask takes bits away and adds none.
    EXPECT_EQ(modeOf(destination / "a.txt"), 0755u);
    EXPECT_EQ(modeOf(destination / "sub"), 0755u);
    EXPECT_EQ(modeOf(destination / "sub/deeper/b.bin"), 0600u);
    // The source is only read.
    EXPECT_EQ(modeOf(source / "a.txt"), 06777u);
}

TEST_F(TreeCopyTest, RefusesEveryEntryThatIsNeitherAFileNorAFolder)
{
    // The untouched tree goes through, so each refusal below is due to the one entry just added,
    // which is removed again before the next.
    EXPECT_EQ(refusedEntry(), "");
    fs::create_symlink("a.txt", source / "sub/link");
    EXPECT_EQ(refusedEntry(), "sub/link");
    fs::remove(source / "sub/link");
    fs::create_directory_symlink(folder.path(), source / "sub/folder-link");
    EXPECT_EQ(refusedEntry(), "sub/folder-link");
    fs::remove(source / "sub/folder-link");
    ASSERT_EQ(::mkfifo((source / "sub/deeper/fifo").c_str(), 0644), 0);
    EXPECT_EQ(refusedEntry(), "sub/deeper/fifo");
    fs::remove(source / "sub/deeper/fifo");
    // The top itself named through a link.
    fs::create_directory_symlink(source, folder / "source-link");
    fs::remove_all(destination);
    EXPECT_THROW(copyTreeFollowingNoLink(folder / "source-link", destination), NotRegularEntryError);
    // The refusal of the top comes before anything is created.
    EXPECT_FALSE(fs::exists(destination));
}

TEST_F(TreeCopyTest, AnExistingDestinationIsNotWrittenInto)
{
    writeFile(destination / "kept", "k");
    EXPECT_THROW(copyTreeFollowingNoLink(source, destination), SystemError);
    EXPECT_FALSE(fs::exists(destination / "a.txt"));
}

TEST_F(TreeCopyTest, ExchangeSwapsTwoEntriesOrSaysWhyNot)
{
    writeFile(folder / "one/x", "1");
    writeFile(folder / "two", "2");
    // A folder and a file trade names, so the two need not be of the same kind.
    EXPECT_EQ(exchangeEntries(folder / "one", folder / "two"), 0);
    EXPECT_EQ(readFile(folder / "one"), "2");
    EXPECT_EQ(readFile(folder / "two/x"), "1");
    EXPECT_EQ(exchangeEntries(folder / "one", folder / "missing"), ENOENT);
    // The failed exchange left the existing entry in place.
    EXPECT_EQ(readFile(folder / "one"), "2");
}

TEST_F(TreeCopyTest, MoveWithoutReplacingNeverTakesAnOccupiedName)
{
    writeFile(folder / "from/x", "1");
    writeFile(folder / "taken", "2");
    // Its target does not exist, so a check that followed the link would take the name for free;
    // the link itself still occupies it.
    fs::create_symlink(folder / "nowhere", folder / "dangling");
    fs::create_directory_symlink(folder / "from", folder / "link");
    EXPECT_EQ(moveWithoutReplacing(folder / "from", folder / "taken"), EEXIST);
    EXPECT_EQ(moveWithoutReplacing(folder / "from", folder / "dangling"), EEXIST);
    EXPECT_EQ(readFile(folder / "taken"), "2");
    EXPECT_EQ(moveWithoutReplacing(folder / "missing", folder / "free"), ENOENT);
    // A link moves as the link.
    EXPECT_EQ(moveWithoutReplacing(folder / "link", folder / "moved-link"), 0);
    EXPECT_TRUE(fs::is_symlink(folder / "moved-link"));
    // Moving the link did not touch the folder it points to.
    EXPECT_EQ(readFile(folder / "from/x"), "1");
    EXPECT_EQ(moveWithoutReplacing(folder / "from", folder / "to"), 0);
    EXPECT_EQ(readFile(folder / "to/x"), "1");
}
