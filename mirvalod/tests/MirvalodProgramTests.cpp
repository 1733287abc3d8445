// The real daemon program on a temporary root and socket.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/integration/RunningProgram.h"
#include "tests/support/RunProgram.h"
#include "tests/support/TemporaryFolder.h"

namespace mirvalo {
namespace {

namespace fs = std::filesystem;

unsigned modeOf(const fs::path& path)
{
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
}

// The umask of this process for one scope; the programs started meanwhile inherit it.
struct Umask {
    explicit Umask(mode_t mask) : previous(::umask(mask)) {}
    ~Umask() { ::umask(previous); }
    mode_t previous;
};

class MirvalodProgram : public ::testing::Test {
protected:
    testsupport::TemporaryFolder home;
    fs::path root = home.path() / "state";
    std::string socket = (home.path() / "d.sock").string();

    Environment environment() const { return {{"HOME", home.path().string()}, {"PATH", "/usr/bin:/bin"}}; }

    testsupport::ProgramResult run(const std::vector<std::string>& arguments) const
    {
        return testsupport::runProgram(MIRVALO_MIRVALOD, arguments, environment());
    }
};

TEST_F(MirvalodProgram, CommandLineEndsBeforeTouchingAnything)
{
    struct Case {
        std::vector<std::string> arguments;
        int status;
        std::string output;
        std::string errors;
    };
    const std::vector<Case> cases{
        {{"--version"}, 0, "0.1.0\n", ""},
        {{"--help"}, 0, "--mach-service", ""},
        {{"--bogus"}, 64, "", "Error: "},
        {{"--root"}, 64, "", "Error: "},
    };
    for (const Case& c : cases) {
        std::vector<std::string> arguments{"--root", root.string(), "--mach-service", socket};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        const auto result = run(arguments);
        SCOPED_TRACE(c.arguments.front());
        EXPECT_EQ(result.status, c.status) << result.errors;
        EXPECT_NE(result.output.find(c.output), std::string::npos) << result.output;
        EXPECT_NE(result.errors.find(c.errors), std::string::npos) << result.errors;
        EXPECT_FALSE(fs::exists(root));
    }
    EXPECT_NE(run({"--help"}).output.find("Raíz de estado del daemon (los e2e pasan una efímera)."), std::string::npos);
}

TEST_F(MirvalodProgram, FreshRootUnderATightUmaskIsLaidOutAndServed)
{
    Umask tight(077);
    testsupport::RunningProgram daemon(MIRVALO_MIRVALOD, {"--root", root.string(), "--mach-service", socket},
                                       environment(), home.path());
    ASSERT_TRUE(daemon.waitForError("mirvalod v0.1.0 sirviendo " + socket)) << daemon.errors();
    EXPECT_NE(daemon.errors().find("gate XPC sin provisionar — clientes pasan como unverified"), std::string::npos);
    EXPECT_EQ(modeOf(root), 0755u);
    EXPECT_EQ(modeOf(root / "daemon"), 0755u);
    EXPECT_TRUE(fs::is_regular_file(root / "daemon/audit.db"));
    EXPECT_FALSE(fs::exists(root / "daemon/grants.json"));
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.waitForExit(), 128 + SIGTERM);
}

TEST_F(MirvalodProgram, ExistingDaemonFolderKeepsItsMode)
{
    fs::create_directories(root / "daemon");
    fs::permissions(root / "daemon", fs::perms::owner_all);
    testsupport::RunningProgram daemon(MIRVALO_MIRVALOD, {"--root", root.string(), "--mach-service", socket},
                                       environment(), home.path());
    ASSERT_TRUE(daemon.waitForError("sirviendo")) << daemon.errors();
    EXPECT_EQ(modeOf(root / "daemon"), 0700u);
}

TEST_F(MirvalodProgram, TildeRootIsUnderHome)
{
    testsupport::RunningProgram daemon(MIRVALO_MIRVALOD, {"--root", "~/x", "--mach-service", socket}, environment(),
                                       home.path());
    ASSERT_TRUE(daemon.waitForError("sirviendo")) << daemon.errors();
    EXPECT_TRUE(fs::is_directory(home.path() / "x/daemon"));
}

TEST_F(MirvalodProgram, FileInPlaceOfTheDaemonFolderFailsStartUp)
{
    fs::create_directories(root);
    testsupport::writeFile(root / "daemon", "x");
    const auto result = run({"--root", root.string(), "--mach-service", socket});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.errors.rfind("Error: ", 0), 0u) << result.errors;
    EXPECT_FALSE(fs::exists(socket));
}

} // namespace
} // namespace mirvalo
