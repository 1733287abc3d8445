/*
 * Runs the agent program as a user would from a shell and checks how it treats its command line:
 * the exit status, what goes to each stream, and which folders it lays out. Each test works in its
 * own temporary folder, which serves as HOME, data home and working directory, so whatever the
 * agent creates can be seen there. Runs that end by themselves go through runProgram, which hands
 * back the finished result. The one test in which the agent stays up uses RunningProgram and has
 * to wait for a log line before it looks at the disk. Folder contents are compared as whole sorted
 * lists, so an extra entry fails a test just as a missing one does.
 */
#include <gtest/gtest.h>

#include "tests/integration/RunningProgram.h"
#include "tests/support/RunProgram.h"
#include "tests/support/ProcessTestSupport.h"
#include "tests/support/TemporaryFolder.h"

#include <csignal>
#include <sys/stat.h>

using namespace mirvalo;
using testsupport::runProgram;
using testsupport::TemporaryFolder;
using testsupport::modeOf;
namespace fs = std::filesystem;

namespace {

// Kept in alphabetical order, because it is compared directly with the sorted result of entries();
// a new name has to go in its sorted place.
const std::vector<std::string> standardFolders{"config", "logs", "run", "services", "staging"};

std::vector<std::string> entries(const fs::path& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    // directory_iterator gives entries in no specified order, so the names are sorted to make the
    // comparison repeatable.
    std::sort(names.begin(), names.end());
    return names;
}

// A plain user environment inside `home`.
Environment userEnvironment(const TemporaryFolder& home)
{
    // XDG_DATA_HOME points inside the temporary folder, so a run without --root lays out its
    // folders under "data" there.
    return {{"HOME", home.path().string()}, {"PATH", "/usr/bin:/bin"}, {"XDG_DATA_HOME", (home / "data").string()}};
}

std::string firstLine(const std::string& text)
{
    // Without a newline find returns npos, and substr then gives the whole text; "a\nb" gives "a".
    return text.substr(0, text.find('\n'));
}

} // namespace

TEST(AgentCommandLine, OptionErrorsExitWith64BeforeCreatingAnything)
{
    struct Case {
        std::vector<std::string> arguments;
        std::string firstLine;
    };
    // The relative root "r" would show up in the working folder if the agent created it before
    // rejecting the options, and the emptiness check below would catch that.
    const Case cases[] = {
        {{"--watch"}, "Error: --watch es solo de --dev."},
        {{"--watch", "--root", "r"}, "Error: --watch es solo de --dev."},
        {{"--dev"}, "Error: --dev requiere --root <dir>."},
        {{"--dev", "--watch"}, "Error: --dev requiere --root <dir>."},
        {{"--version"}, "Error: argumento no reconocido: --version"},
        {{"--root"}, "Error: falta el valor de --root"},
        {{"--dev", "--root", "r", "extra"}, "Error: argumento no reconocido: extra"},
    };
    for (const Case& c : cases) {
        TemporaryFolder folder;
        const auto run = runProgram(MIRVALO_AGENTD, c.arguments, userEnvironment(folder),
            {.workingDirectory = folder.path()});
        // A label for failure messages: {"--dev", "--watch"} shows as "--dev ...". It needs at
        // least one argument in each case.
        const std::string shown = c.arguments.front() + (c.arguments.size() > 1 ? " ..." : "");
        EXPECT_EQ(run.status, 64) << shown;
        EXPECT_EQ(firstLine(run.errors), c.firstLine) << shown;
        // The usage follows the message.
        EXPECT_NE(run.errors.find("Uso: mirvalo-agentd"), std::string::npos) << run.errors;
        EXPECT_NE(run.errors.find("--root <dir>"), std::string::npos) << run.errors;
        EXPECT_EQ(run.output, "") << shown;
        EXPECT_TRUE(fs::is_empty(folder.path())) << shown; // no root, no data folder
    }
}

TEST(AgentCommandLine, HelpNamesTheOptions)
{
    TemporaryFolder folder;
    const auto run = runProgram(MIRVALO_AGENTD, {"--help"}, userEnvironment(folder),
        {.workingDirectory = folder.path()});
    EXPECT_EQ(run.status, 0);
    for (const char* text : {"Mirvalo — supervisor de servicios (el cerebro de la plataforma)",
             "Modo dev: proceso foreground, verificadores permisivos, sin launchd.",
             "Hot-reload: reiniciar servicios al recompilar su binario (solo --dev)."})
        EXPECT_NE(run.output.find(text), std::string::npos) << text;
    EXPECT_EQ(run.errors, "");
}

TEST(AgentCommandLine, DevRootRelativeToTheWorkingFolderGetsPrivateFolders)
{
    TemporaryFolder folder;
    testsupport::RunningProgram agent(MIRVALO_AGENTD, {"--dev", "--root", "rel/root", "--watch"},
        userEnvironment(folder), folder.path());
    // The folders are checked once the agent reports that it is up; looking earlier would race
    // with start-up.
    ASSERT_TRUE(agent.waitForError("plataforma arriba")) << agent.errors();
    const fs::path root = folder / "rel" / "root";
    for (const std::string& name : standardFolders) {
        EXPECT_TRUE(fs::is_directory(root / name)) << name;
        EXPECT_EQ(modeOf(root / name), 0700u) << name;
    }
    agent.signal(SIGTERM);
    EXPECT_EQ(agent.waitForExit(), 0) << agent.errors();
}

TEST(AgentCommandLine, ProductionRootComesFromTheProductIdentity)
{
    TemporaryFolder folder;
    Environment environment = userEnvironment(folder);
    // The root is laid out before the missing vendor allowlist stops start-up.
    auto run = runProgram(MIRVALO_AGENTD, {}, environment, {.workingDirectory = folder.path()});
    EXPECT_EQ(run.status, 1) << run.errors;
    EXPECT_EQ(entries(folder / "data" / "Mirvalo"), standardFolders);

    testsupport::writeFile(folder / "product.json",
        R"({"id": "acme", "name": "Acme", "dataDirName": "AcmeData", "bundleIdRoot": "com.acme"})");
    // The second run differs from the first in this variable alone, so the new folder name under
    // "data" can only come from "dataDirName" in the product file.
    environment["MIRVALO_PRODUCT_JSON"] = (folder / "product.json").string();
    run = runProgram(MIRVALO_AGENTD, {}, environment, {.workingDirectory = folder.path()});
    EXPECT_EQ(run.status, 1) << run.errors;
    EXPECT_EQ(entries(folder / "data" / "AcmeData"), standardFolders);
    for (const std::string& name : standardFolders) EXPECT_EQ(modeOf(folder / "data" / "AcmeData" / name), 0700u);
}

TEST(AgentCommandLine, ExistingRootIsLeftAsItIs)
{
    TemporaryFolder folder;
    const fs::path root = folder / "root";
    for (const std::string& name : standardFolders) fs::create_directories(root / name);
    // 0750 differs from the 0700 that the agent gives to folders it creates, so a reset of the
    // mode would be noticed.
    fs::permissions(root / "config", fs::perms(0750));
    testsupport::writeFile(root / "config" / "flags.json", R"({"x": false})");
    const auto run = runProgram(MIRVALO_AGENTD, {"--root", root.string()}, userEnvironment(folder),
        {.workingDirectory = folder.path()});
    EXPECT_EQ(run.status, 1) << run.errors; // no vendor allowlist
    EXPECT_EQ(modeOf(root / "config"), 0750u);
    EXPECT_EQ(testsupport::readFile(root / "config" / "flags.json"), R"({"x": false})");
    EXPECT_EQ(entries(root), standardFolders);
}

TEST(AgentCommandLine, RootThatIsAFileFailsWithTheFileSystemText)
{
    TemporaryFolder folder;
    const fs::path file = folder / "plain";
    testsupport::writeFile(file, "x");
    const auto run = runProgram(MIRVALO_AGENTD, {"--dev", "--root", file.string()}, userEnvironment(folder),
        {.workingDirectory = folder.path()});
    EXPECT_EQ(run.status, 1);
    // The whole of standard error is compared, so no log line may come before the message. The
    // path named is "run" below the plain file, and 20 is ENOTDIR on Linux.
    EXPECT_EQ(run.errors, "Error: no se pudo crear la carpeta " + (file / "run").string() + ": Not a directory (errno 20)\n");
    EXPECT_EQ(entries(folder.path()), std::vector<std::string>{"plain"});
}
