/*
 * Replaces a process's program and checks what the new one received, and that a failed replacement
 * returns to its caller. The success case runs in a forked child, because the call does not come
 * back when it works; the parent then reads a report the new program wrote.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "MirvaloPlatform/ProcessImage.h"
#include "tests/support/TemporaryFolder.h"

using namespace mirvalo;
namespace fs = std::filesystem;

// The replaced program gets exactly the arguments and the environment it is handed, and of the descriptors only
// the standard streams.
TEST(ProcessImage, ReplacementTakesTheGivenArgumentsEnvironmentAndOnlyTheStandardStreams)
{
    testsupport::TemporaryFolder folder;
    const fs::path report = folder / "report";
    // Here $0 is "first word", $1 the report and $2 "a  b", whose two spaces show that nothing was
    // split. ${HOME-unset} prints "unset" only when HOME is absent.
    const std::string script = "exec > \"$1\"; echo \"$0|$2|${MARK-unset}|${HOME-unset}\"; "
                               "if [ -e /proc/self/fd/57 ]; then echo open; else echo closed; fi";
    const pid_t child = ::fork();
    if (child == 0) {
        // A descriptor a library left without close-on-exec.
        const int inherited = ::open("/dev/null", O_RDONLY);
        ::dup2(inherited, 57);
        // Reached only on failure: ENOENT, which is 2, would end the child with 102.
        const int failure =
            ProcessImage::replaceWith("/bin/sh", {"sh", "-c", script, "first word", report.string(), "a  b"},
                {{"MARK", "x y"}});
        ::_exit(100 + failure);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(testsupport::readFile(report), "first word|a  b|x y|unset\nclosed\n");
}

TEST(ProcessImage, AFailedReplacementReturnsItsErrnoAndTheProcessGoesOn)
{
    EXPECT_EQ(ProcessImage::replaceWith("/nonexistent/program", {"program"}, {}), ENOENT);
    EXPECT_FALSE(ProcessEnvironment::commandLineArguments().empty());
    EXPECT_EQ(ProcessEnvironment::commandLineArguments().front(), ProcessEnvironment::firstArgument());
}
