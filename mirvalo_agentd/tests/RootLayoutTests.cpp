/*
 * Exercises RootLayout against a real disk, with each test in a TemporaryFolder of its own.
 * Constructing a layout is what creates the folder tree, so most tests prepare a starting state,
 * construct one and then inspect modes, contents or the error thrown. Removing leftover temporary
 * files is a separate call that returns the paths it deleted. The umask and the working folder
 * belong to the whole process, so the tests that change them put them back.
 */
#include <gtest/gtest.h>

#include "MirvaloPlatform/SystemError.h"
#include "tests/support/ProcessTestSupport.h"
#include "tests/support/TemporaryFolder.h"
#include "mirvalo_agentd/RootLayout.h"

#include <algorithm>
#include <sys/stat.h>
#include <unistd.h>

using namespace mirvalo;
using testsupport::modeOf;
namespace fs = std::filesystem;

namespace {

// Sets the process's umask while it lives.
class Umask {
public:
    // umask cannot be read without being set: the call that installs the new mask returns the old
    // one, kept for the destructor.
    explicit Umask(mode_t mask) : old_(::umask(mask)) {}
    ~Umask() { ::umask(old_); }

private:
    mode_t old_;
};

} // namespace

TEST(RootLayout, CreatesTheStandardFoldersPrivateWithTheirParents)
{
    testsupport::TemporaryFolder folder;
    // With mask 0 nothing is stripped from a requested mode, so 0700 has to come from the layout.
    // Under a mask of 077 a folder requested with 0777 would also end as 0700 and the checks would
    // prove nothing.
    Umask permissive(0);
    const fs::path root = folder / "a" / "b" / "root";
    const RootLayout layout(root.string());
    EXPECT_EQ(layout.rootURL(), root);
    EXPECT_EQ(layout.url("run/pids.json"), root / "run" / "pids.json");
    for (const fs::path& made : {folder / "a", folder / "a" / "b", root}) EXPECT_EQ(modeOf(made), 0700u) << made;
    for (std::string_view name : RootLayout::standardFolders) {
        EXPECT_TRUE(fs::is_directory(root / name)) << name;
        EXPECT_EQ(modeOf(root / name), 0700u) << name;
    }
    // Counts everything directly under the root, so a stray extra entry fails here even when each
    // standard folder is right.
    EXPECT_EQ(std::distance(fs::directory_iterator(root), fs::directory_iterator()), 5);
}

TEST(RootLayout, ExistingFoldersAreLeftUnchanged)
{
    testsupport::TemporaryFolder folder;
    const fs::path root = folder / "root";
    fs::create_directories(root / "config");
    // Set explicitly after creation, so the umask has no say, and different from 0700, so a layout
    // that reset the modes would show.
    fs::permissions(root, fs::perms(0755));
    fs::permissions(root / "config", fs::perms(0750));
    testsupport::writeFile(root / "config" / "flags.json", "{}");
    const RootLayout layout(root.string());
    EXPECT_EQ(modeOf(root), 0755u);
    EXPECT_EQ(modeOf(root / "config"), 0750u);
    EXPECT_EQ(modeOf(root / "run"), 0700u);
    EXPECT_EQ(testsupport::readFile(root / "config" / "flags.json"), "{}");
    // A second layout of the same root changes nothing either.
    const RootLayout again(root.string());
    EXPECT_EQ(modeOf(root / "config"), 0750u);
}

TEST(RootLayout, RelativeRootIsTakenAgainstTheWorkingFolderWithoutExpansion)
{
    testsupport::TemporaryFolder folder;
    const fs::path previous = fs::current_path();
    fs::current_path(folder.path());
    try {
        const RootLayout layout("~/data");
        // Compared with current_path(), which is resolved and may differ from folder.path() where
        // a symlink lies on the way. The "~" is an ordinary folder name here.
        EXPECT_EQ(layout.rootURL(), fs::current_path() / "~/data");
        EXPECT_TRUE(fs::is_directory(folder / "~" / "data" / "run"));
    } catch (...) {
        fs::current_path(previous);
        throw;
    }
    fs::current_path(previous);
}

TEST(RootLayout, RootThatIsAFileFailsAtTheFirstFolder)
{
    testsupport::TemporaryFolder folder;
    const fs::path file = folder / "plain";
    testsupport::writeFile(file, "x");
    try {
        RootLayout layout(file.string());
        FAIL() << "a root that is a file was accepted";
    } catch (const SystemError& error) {
        // The root exists but is no folder, so making "run" beneath it gives ENOTDIR; the message
        // shows that "run" is tried first.
        EXPECT_EQ(error.code(), ENOTDIR);
        EXPECT_EQ(error.description(), "no se pudo crear la carpeta " + (file / "run").string() +
                                           ": Not a directory (errno 20)");
    }
    EXPECT_EQ(testsupport::readFile(file), "x");
}

TEST(RootLayout, FolderThatCannotBeMadeStopsTheLaterOnes)
{
    testsupport::TemporaryFolder folder;
    const fs::path root = folder / "root";
    fs::create_directories(root);
    testsupport::writeFile(root / "config", "in the way");
    // The folders before the blocked "config" stay in place: a failed construction rolls nothing
    // back.
    EXPECT_THROW(RootLayout(root.string()), SystemError);
    EXPECT_TRUE(fs::is_directory(root / "run"));
    EXPECT_TRUE(fs::is_directory(root / "services"));
    EXPECT_FALSE(fs::exists(root / "logs"));
    EXPECT_FALSE(fs::exists(root / "staging"));
}

// What a killed run's atomic writes left goes at the next start; the files they were replacing, the bundles'
// own files and anything merely named alike stay.
TEST(RootLayout, InterruptedWritesAreRemovedAndNothingElse)
{
    testsupport::TemporaryFolder folder;
    const RootLayout layout((folder / "root").string());
    const fs::path root = layout.rootURL();
    // The removed names start with a dot and end in ".tmp" or in ".tmp-" plus six characters, as
    // in "a1B2c3". "notes.tmp" lacks the dot, ".hidden" the ending, and "toolong7" has eight
    // characters; the last entry matches by name but lies inside a service bundle.
    const struct {
        const char* path;
        bool removed;
    } files[] = {
        {"config/.platform.local.json.tmp", true},
        {"vendor/.allowlist.json.tmp", true},
        {"run/payloads/.result.tmp", true},
        {"logs/.diag-1.tar.gz.tmp-a1B2c3", true},
        {".top.json.tmp", true},
        {"config/platform.local.json", false},
        {"config/platform.local.json.bak", false},
        {"config/notes.tmp", false},
        {"config/.hidden", false},
        {"config/.x.tmp-toolong7", false},
        {"services/net.example.svc.mirvaloservice/bin/.state.tmp", false},
    };
    for (const auto& file : files) testsupport::writeFile(root / file.path, "x");
    fs::create_directories(folder / "elsewhere");
    testsupport::writeFile(folder / "elsewhere/.linked.tmp", "x");
    // The linked file has a matching name but lies outside the root, so it survives only if the
    // search does not follow folder symlinks.
    fs::create_directory_symlink(folder / "elsewhere", root / "run/link");

    std::vector<fs::path> expected;
    for (const auto& file : files)
        if (file.removed) expected.push_back(root / file.path);
    std::vector<fs::path> removed = layout.removeInterruptedWrites();
    // Directory iteration has no fixed order, so both lists are sorted before they are compared.
    std::sort(removed.begin(), removed.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(removed, expected);
    for (const auto& file : files) EXPECT_EQ(fs::exists(root / file.path), !file.removed) << file.path;
    EXPECT_TRUE(fs::exists(folder / "elsewhere/.linked.tmp"));
}
