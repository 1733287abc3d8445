/*
 * Checks how the team list is loaded from vendor/teams.json, by the value returned and by the log
 * lines written. The fixture writes the file under a temporary root and loads it with a logger
 * whose sink gathers its lines. The last test carries the result of a broken file into the
 * code-signature gate, which must refuse even a properly signed program.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "MirvaloCodeSign/CodeSignVerifier.h"
#include "MirvaloCodeSign/TeamTrust.h"
#include "MirvaloCodeSign/tests/SignedPrograms.h"
#include "MirvaloProtocol/ServiceManifest.h"
#include "MirvaloRuntime/Logger.h"
#include "tests/support/TemporaryFolder.h"

using namespace mirvalo;
using namespace mirvalo::testsupport;
namespace fs = std::filesystem;

namespace {

// A logger whose lines the test reads.
struct RecordingLogger {
    // The sink keeps a pointer to this object. The mutex member rules out copying and moving, so
    // the pointer cannot be left behind at an old address.
    RecordingLogger()
    {
        logger.setSink([this](std::string_view line) {
            std::lock_guard lock(mutex);
            lines.emplace_back(line);
        });
    }

    Logger logger{"net.kelvandor.mirvalo.agentd", "TeamTrust"};
    std::mutex mutex;
    std::vector<std::string> lines;
};

class TeamTrustTest : public ::testing::Test {
protected:
    std::optional<TeamTrust> load(std::string_view contents)
    {
        writeFile(root / "vendor/teams.json", contents);
        return TeamTrust::loadIfProvisioned(root.path(), log.logger);
    }

    TemporaryFolder root;
    RecordingLogger log;
};

} // namespace

TEST_F(TeamTrustTest, UnreadableFileMeansNotProvisioned)
{
    EXPECT_EQ(TeamTrust::loadIfProvisioned(root.path(), log.logger), std::nullopt);
    // A folder under the file's name exists but cannot be read as a file, and it counts like the
    // absent file above.
    fs::create_directories(root / "vendor/teams.json");
    EXPECT_EQ(TeamTrust::loadIfProvisioned(root.path(), log.logger), std::nullopt);
    EXPECT_TRUE(log.lines.empty());
}

TEST_F(TeamTrustTest, FileIsReadStrictly)
{
    const char* const malformed[] = {
        R"({"revision": 3})",
        R"({"revision": 3, "teamIds": "TEAMA"})",
        R"({"revision": 3, "teamIds": ["TEAMA", 7]})",
        R"({"revision": 1.5, "teamIds": []})",
        R"({"revision": "3", "teamIds": []})",
        R"({"revision": null, "teamIds": []})",
        R"({"revision": 3, "teamIds": null})",
        R"([3, ["TEAMA"]])",
        "revision = 3",
        "",
    };
    for (const char* contents : malformed) {
        SCOPED_TRACE(contents);
        // Drops the line of the previous text, so that the count below is about this one alone.
        log.lines.clear();
        EXPECT_EQ(load(contents), TeamTrust{});
        ASSERT_EQ(log.lines.size(), 1u);
        const std::string& line = log.lines.front();
        EXPECT_NE(line.find(" critical "), std::string::npos) << line;
        EXPECT_NE(line.find("] vendor/teams.json ilegible: "), std::string::npos) << line;
        EXPECT_TRUE(line.ends_with(" — gate del SO sin raíz")) << line;
    }
}

TEST_F(TeamTrustTest, ValidFileGivesItsValues)
{
    // The revision is 2^53 + 1, which a double cannot hold; equality shows that it was not rounded
    // through floating point on the way.
    EXPECT_EQ(load(R"({"revision": 9007199254740993, "teamIds": ["TEAMA", "teamb"], "comment": "x"})"),
              (TeamTrust{9007199254740993, {"TEAMA", "teamb"}}));
    // A valid empty list keeps its revision and logs nothing, which tells it apart from a broken
    // file.
    EXPECT_EQ(load(R"({"teamIds": [], "revision": -2})"), (TeamTrust{-2, {}}));
    EXPECT_TRUE(log.lines.empty());
    EXPECT_STREQ(TeamTrust::teamsFile, "teams.json");
}

TEST_F(TeamTrustTest, BrokenFileGivesAGateThatAdmitsNothing)
{
    if (::geteuid() != 0) GTEST_SKIP() << "the trust file of the anchors must belong to root";
    const SignedPrograms programs;
    const fs::path program = programs.signedCopy(echoProgram, "echo");
    // The list is a string here, so decoding fails and no team is admitted, although the text
    // names TEAMA.
    const std::optional<TeamTrust> trust = load(R"({"revision": 4, "teamIds": "TEAMA"})");
    ASSERT_TRUE(trust.has_value());
    const CodeSignVerifier gate(trust->teamIds, programs.signing);
    ServiceManifest manifest;
    manifest.executables = {{"linux-x86_64", "echo"}};
    try {
        gate.verify(programs.folder.path(), manifest);
        FAIL() << "a program passed an empty allowlist";
    } catch (const CodeSignVerifier::CodeSignError& error) {
        EXPECT_EQ(error.description(), "gate SO: Team ID 'TEAMA' fuera de la allowlist en " + program.string());
    }
}
