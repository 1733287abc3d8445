#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "MirvaloPlatform/SystemError.h"
#include "MirvaloPlatform/TreeRemoval.h"
#include "tests/support/TemporaryFolder.h"

using namespace mirvalo;
using namespace mirvalo::testsupport;
namespace fs = std::filesystem;

namespace {

std::string failureOf(const fs::path& path)
{
    try {
        removeTree(path);
    } catch (const SystemError& error) {
        return error.description();
    }
    return "";
}

class TreeRemovalTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        writeFile(folder / "outside/keep.txt", "keep");
        writeFile(folder / "bundle/a.txt", "a");
        writeFile(folder / "bundle/sub/deeper/b.txt", "b");
        fs::create_directories(folder / "bundle/empty");
    }

    TemporaryFolder folder;
    fs::path bundle = folder / "bundle";
    fs::path outside = folder / "outside";
};

TEST_F(TreeRemovalTest, RemovesTheWholeTreeAndNothingBeside)
{
    removeTree(bundle);
    EXPECT_FALSE(fs::exists(fs::symlink_status(bundle)));
    EXPECT_EQ(readFile(outside / "keep.txt"), "keep");
}

TEST_F(TreeRemovalTest, LinksGoAsLinksWhereverTheyPoint)
{
    // Links to a folder outside, to a file outside, to the tree's own parent, and a dangling one.
    fs::create_directory_symlink(outside, bundle / "sub/to-outside");
    fs::create_symlink(outside / "keep.txt", bundle / "to-file");
    fs::create_directory_symlink("..", bundle / "up");
    fs::create_symlink(folder / "nowhere", bundle / "dangling");
    removeTree(bundle);
    EXPECT_FALSE(fs::exists(fs::symlink_status(bundle)));
    EXPECT_EQ(readFile(outside / "keep.txt"), "keep");
    EXPECT_TRUE(fs::exists(folder / "outside"));
}

TEST_F(TreeRemovalTest, ALinkNamedAsTheTreeIsRemovedItselfNotItsTarget)
{
    const fs::path link = folder / "link.app";
    fs::create_directory_symlink(outside, link);
    removeTree(link);
    EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
    EXPECT_EQ(readFile(outside / "keep.txt"), "keep");
}

TEST_F(TreeRemovalTest, APlainFileAndATrailingSeparatorAreAccepted)
{
    removeTree(bundle / "a.txt");
    EXPECT_FALSE(fs::exists(bundle / "a.txt"));
    removeTree(bundle.string() + "/");
    EXPECT_FALSE(fs::exists(bundle));
}

TEST_F(TreeRemovalTest, FailuresNameThePathAndTheErrno)
{
    EXPECT_EQ(failureOf(folder / "missing"),
              "no se pudo borrar " + (folder / "missing").string() + ": No such file or directory (errno 2)");
    EXPECT_NE(failureOf("/").find("(errno 22)"), std::string::npos);
    EXPECT_NE(failureOf(folder / "bundle/..").find("(errno 22)"), std::string::npos);
    EXPECT_TRUE(fs::exists(bundle / "a.txt"));

    if (::geteuid() == 0) GTEST_SKIP() << "root removes from a folder without write permission";
    fs::permissions(bundle / "sub/deeper", fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_EQ(failureOf(bundle),
              "no se pudo borrar " + (bundle / "sub/deeper/b.txt").string() + ": Permission denied (errno 13)");
    fs::permissions(bundle / "sub/deeper", fs::perms::owner_all);
    // What could go stays gone on a second attempt, which finishes the work.
    removeTree(bundle);
    EXPECT_FALSE(fs::exists(bundle));
}

// What an unpacked archive may leave: folders without any permission for their owner, one of them holding a link
// to a folder outside that has none either. Given to the owner first, they all go; the outside folder keeps its
// content and its mode.
TEST_F(TreeRemovalTest, OwnerFirstRemovesFoldersTheirOwnerCouldNotEnter)
{
    fs::create_directory_symlink(outside, bundle / "sub/deeper/out");
    fs::permissions(outside, fs::perms::none);
    fs::permissions(bundle / "sub/deeper", fs::perms::none);
    fs::permissions(bundle / "sub", fs::perms::owner_exec);
    fs::permissions(bundle / "empty", fs::perms::none);
    if (::geteuid() != 0) {
        EXPECT_FALSE(failureOf(bundle).empty());
    }

    removeTree(bundle, FolderAccess::ownerFirst);
    EXPECT_FALSE(fs::exists(fs::symlink_status(bundle)));
    EXPECT_EQ(fs::status(outside).permissions(), fs::perms::none);
    fs::permissions(outside, fs::perms::owner_all);
    EXPECT_EQ(readFile(outside / "keep.txt"), "keep");
}

} // namespace
