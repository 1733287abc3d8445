/*
 * Checks how the data folders, the enclosing bundle and the running program are found, and that
 * the environment is read live. The rules with many inputs are tables walked by one loop, which
 * prints a value from the failing row. The data folder lookups receive their environment as an
 * argument, so those cases need not touch the process's own variables; the last test does change
 * them, and removes its variable again. The bundle test builds real folders and links, since its
 * results depend on where the links lead.
 */
#include <gtest/gtest.h>

#include "MirvaloPlatform/ApplicationPaths.h"
#include "MirvaloPlatform/ProcessEnvironment.h"
#include "tests/support/TemporaryFolder.h"

#include <cstdlib>

using namespace mirvalo;
namespace fs = std::filesystem;

TEST(ApplicationPaths, UserApplicationSupportFollowsXDGThenHome)
{
    struct Case {
        Environment environment;
        const char* expected;
    };
    // Path comparison counts a trailing slash, so "/data/u/" passes only if the slash is dropped:
    // "/data/u/" and "/data/u" are unequal paths.
    const Case cases[] = {
        {{{"XDG_DATA_HOME", "/data/u"}, {"HOME", "/home/u"}}, "/data/u"},
        {{{"XDG_DATA_HOME", "/data/u/"}, {"HOME", "/home/u"}}, "/data/u"},
        // A relative or empty XDG_DATA_HOME is ignored, as the XDG rules say.
        {{{"XDG_DATA_HOME", "data"}, {"HOME", "/home/u"}}, "/home/u/.local/share"},
        {{{"XDG_DATA_HOME", ""}, {"HOME", "/home/u"}}, "/home/u/.local/share"},
        {{{"HOME", "/home/u/"}}, "/home/u/.local/share"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ApplicationPaths::userApplicationSupport(c.environment), fs::path(c.expected)) << c.expected;
    }
    // Without a usable HOME the password database names the home folder.
    const fs::path fromPasswd = ApplicationPaths::userApplicationSupport(Environment{{"HOME", "relative"}});
    // The account's real home differs between machines, so only the shape is checked: an absolute
    // path ending in .local/share.
    EXPECT_TRUE(fromPasswd.is_absolute());
    EXPECT_EQ(fromPasswd.filename(), "share");
    EXPECT_EQ(fromPasswd.parent_path().filename(), ".local");
}

TEST(ApplicationPaths, MachineFolders)
{
    EXPECT_EQ(ApplicationPaths::machineApplicationSupport(), fs::path("/var/lib"));
    EXPECT_EQ(ApplicationPaths::applicationsFolder(), fs::path("/opt"));
}

TEST(ApplicationPaths, AppendingComponentNeverEscapesTheFolder)
{
    struct Case {
        const char* folder;
        const char* name;
        const char* expected;
    };
    // The `/` operator of std::filesystem would give "/etc" for the third row, as an absolute
    // right side replaces the left, and "/a/b/" for the fourth. The expected values differ from
    // both.
    const Case cases[] = {
        {"/a/b", "Mirvalo", "/a/b/Mirvalo"},
        {"/a/b/", "Mirvalo", "/a/b/Mirvalo"},
        {"/a/b", "/etc", "/a/b/etc"},
        {"/a/b", "", "/a/b"},
        {"/", "x", "/x"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ApplicationPaths::appendingComponent(c.folder, c.name), fs::path(c.expected)) << c.name;
    }
}

TEST(ApplicationPaths, BundleContainingAProgram)
{
    testsupport::TemporaryFolder root;
    const fs::path program = root / "X.app/Contents/MacOS/prog";
    testsupport::writeFile(program, "#!/bin/sh\n");
    testsupport::writeFile(root / "Y.App/Contents/MacOS/prog", "");
    testsupport::writeFile(root / "Z/Contents/MacOS/prog", "");
    testsupport::writeFile(root / "W.app/Other/Bin/prog", "");
    fs::create_directories(root / "bin");
    fs::create_symlink(program, root / "bin/prog");
    fs::create_directories(root / "Link.app/Contents/MacOS");
    fs::create_symlink(program, root / "Link.app/Contents/MacOS/prog");
    // Expected bundles are built on the resolved root, because the temporary folder may itself be
    // reached through a link. The root must exist by now, or `canonical` throws.
    const fs::path real = fs::canonical(root.path());

    struct Case {
        fs::path program;
        std::optional<fs::path> bundle;
        fs::path contents;
    };
    const Case cases[] = {
        {program, real / "X.app", real / "X.app/Contents"},
        // A link elsewhere leads to the bundle of the program it names.
        {root / "bin/prog", real / "X.app", real / "X.app/Contents"},
        {root / "Link.app/Contents/MacOS/prog", real / "X.app", real / "X.app/Contents"},
        // "." and ".." are resolved before counting the levels.
        {root / "X.app/Contents/MacOS/../MacOS/./prog", real / "X.app", real / "X.app/Contents"},
        // The extension is compared exactly, case included.
        {root / "Y.App/Contents/MacOS/prog", std::nullopt, {}},
        {root / "Z/Contents/MacOS/prog", std::nullopt, {}},
        // The two folders in between may have any name.
        {root / "W.app/Other/Bin/prog", real / "W.app", real / "W.app/Other"},
        {"/prog", std::nullopt, {}},
    };
    for (const Case& c : cases) {
        const auto bundle = ApplicationPaths::bundleContaining(c.program);
        // A mismatch has to end the test here, because the lines below dereference both optionals.
        ASSERT_EQ(bundle.has_value(), c.bundle.has_value()) << c.program;
        if (!bundle) continue;
        EXPECT_EQ(bundle->bundle, *c.bundle) << c.program;
        EXPECT_EQ(bundle->contents, c.contents) << c.program;
        EXPECT_EQ(bundle->resources(), c.contents / "Resources") << c.program;
    }
}

TEST(ApplicationPaths, RunningProgram)
{
    const auto executable = ApplicationPaths::runningExecutable();
    ASSERT_TRUE(executable);
    EXPECT_TRUE(executable->is_absolute());
    EXPECT_EQ(executable->filename(), "MirvaloPlatformTests");
    // The test program does not live in an application bundle.
    EXPECT_FALSE(ApplicationPaths::mainBundle());
    // Only the file name is compared, as the first argument may be a relative path, depending on
    // how the tests were started.
    EXPECT_EQ(fs::path(ProcessEnvironment::firstArgument()).filename(), "MirvaloPlatformTests");
}

TEST(ProcessEnvironment, ReadsTheLiveEnvironment)
{
    ::setenv("MIRVALO_TEST_VARIABLE", "a=b", 1);
    // The value contains "=" itself, so an entry "NAME=a=b" must be split at its first "=" to
    // pass.
    Environment environment = ProcessEnvironment::current();
    EXPECT_EQ(environment["MIRVALO_TEST_VARIABLE"], "a=b");
    ::unsetenv("MIRVALO_TEST_VARIABLE");
    // Asks again after the removal, so a result kept from the first call would fail.
    EXPECT_FALSE(ProcessEnvironment::current().contains("MIRVALO_TEST_VARIABLE"));
}
