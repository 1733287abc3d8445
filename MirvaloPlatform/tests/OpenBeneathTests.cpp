/*
 * Checks that opening a relative path under a folder descriptor gives the same contents or errno
 * through both openers the suite is instantiated with. The fixture lays out a small tree with
 * links that stay inside and one that leaves, then holds a descriptor on its "bundle" folder. The
 * helper turns each open into a string, either what was read or "errno N", so one comparison
 * covers success and failure alike. One further test runs on openBeneath alone.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>

#include "MirvaloPlatform/FileDescriptor.h"
#include "MirvaloPlatform/FileIO.h"
#include "MirvaloPlatform/OpenBeneath.h"
#include "tests/support/TemporaryFolder.h"

using namespace mirvalo;
using namespace mirvalo::testsupport;
namespace fs = std::filesystem;

namespace {

using OpenFunction = int (*)(int, std::string_view, int, BeneathLinks);

// What opening `relative` gives: its contents, or the errno.
std::string attempt(OpenFunction open, int folder, std::string_view relative, BeneathLinks links)
{
    // Cleared first, so the number reported below cannot be left over from an earlier call.
    errno = 0;
    FileDescriptor fd(open(folder, relative, O_RDONLY, links));
    if (!fd.valid()) return "errno " + std::to_string(errno);
    return readWholeFile(fd.get(), std::string(relative));
}

} // namespace

// The kernel's openat2 and the component-by-component fallback behave alike.
class OpenBeneathTest : public ::testing::TestWithParam<OpenFunction> {
protected:
    void SetUp() override
    {
        writeFile(folder / "bundle/a.txt", "a");
        writeFile(folder / "bundle/sub/b.txt", "b");
        writeFile(folder / "outside.txt", "outside");
        // A relative link target is resolved from the folder holding the link, so this one stays
        // within "bundle".
        fs::create_symlink("a.txt", folder / "bundle/inner-link");
        fs::create_symlink(folder / "outside.txt", folder / "bundle/outer-link");
        fs::create_symlink("sub", folder / "bundle/sub-link");
        bundle = FileDescriptor(::open((folder / "bundle").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(bundle.valid());
    }

    // Declared before the descriptor, so it is destroyed after it.
    TemporaryFolder folder;
    FileDescriptor bundle;
};

TEST_P(OpenBeneathTest, RefusingLinksAnywhereInThePath)
{
    const std::string loop = "errno " + std::to_string(ELOOP);
    struct Case {
        const char* relative;
        std::string expected;
    };
    // A link is refused for being a link, wherever it points and whether it is the last component
    // or, as in "sub-link/b.txt", one on the way.
    const Case cases[] = {
        {"a.txt", "a"},
        {"sub/b.txt", "b"},
        {"inner-link", loop},
        {"outer-link", loop},
        {"sub-link/b.txt", loop},
        {"missing", "errno " + std::to_string(ENOENT)},
    };
    for (const Case& c : cases) EXPECT_EQ(attempt(GetParam(), bundle.get(), c.relative, BeneathLinks::refuse), c.expected) << c.relative;
}

TEST_P(OpenBeneathTest, NeverLeavesTheFolder)
{
    const std::string crossing = "errno " + std::to_string(EXDEV);
    // The last path goes down one folder and up two, so it ends beside "bundle". An absolute path
    // counts as leaving too.
    for (const char* relative : {"../outside.txt", "/etc/hostname", "sub/../../outside.txt"}) {
        EXPECT_EQ(attempt(GetParam(), bundle.get(), relative, BeneathLinks::follow), crossing) << relative;
        EXPECT_EQ(attempt(GetParam(), bundle.get(), relative, BeneathLinks::refuse), crossing) << relative;
    }
    // Links that stay inside may be followed when asked.
    EXPECT_EQ(attempt(GetParam(), bundle.get(), "inner-link", BeneathLinks::follow), "a");
    EXPECT_EQ(attempt(GetParam(), bundle.get(), "sub-link/b.txt", BeneathLinks::follow), "b");
}

TEST(OpenBeneath, KernelRefusesLinksThatLeave)
{
    TemporaryFolder folder;
    writeFile(folder / "outside.txt", "outside");
    fs::create_directories(folder / "bundle");
    fs::create_symlink(folder / "outside.txt", folder / "bundle/outer-link");
    FileDescriptor bundle(::open((folder / "bundle").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Following is allowed here, so the errno is EXDEV for leaving the folder, not ELOOP for
    // meeting a link.
    EXPECT_EQ(attempt(openBeneath, bundle.get(), "outer-link", BeneathLinks::follow), "errno " + std::to_string(EXDEV));
}

INSTANTIATE_TEST_SUITE_P(BothWays, OpenBeneathTest,
                         ::testing::Values(OpenFunction{&openBeneath}, OpenFunction{&openBeneathByComponents}));
