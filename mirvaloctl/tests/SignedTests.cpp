// Outside development the agent admits a "mirvaloctl-" client only when the tool is signed by the agent's own team.
// Needs root (the trust file of the anchors must belong to root) and a test build tree configured with a trust file of
// its own, which this test writes; it never touches the shipped default.

#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>

#include "mirvaloctl/tests/CtlTestSupport.h"
#include "tests/integration/RunningProgram.h"
#include "tests/support/BuildTreeAnchors.h"
#include "tests/support/CodeSignTestSupport.h"

using namespace mirvalo;
using testsupport::linesOf;
using testsupport::TemporaryFolder;
namespace fs = std::filesystem;

namespace {

const fs::path trustFile = MIRVALO_CODESIGN_ANCHORS_FILE;

// The agent outside development leaves one OpenSSL allocation unreleased at its exit (a leak of the agent's, not of the
// tool this test is about); the leak check is left to the agent's own tests.
constexpr const char* agentSanitizerOptions = "detect_leaks=0";

} // namespace

TEST(CtlSigned, AnAgentOutsideDevelopmentServesOnlyAToolOfItsOwnTeam)
{
    if (::geteuid() != 0) GTEST_SKIP() << "the trust file of the anchors must belong to root";
    if (const auto unusable = testsupport::buildTreeAnchorsUnusable(trustFile)) GTEST_SKIP() << *unusable;

    const Ed25519PrivateKey anchor = Ed25519PrivateKey::generate();
    const Ed25519PrivateKey team = Ed25519PrivateKey::generate();
    const testsupport::BuildTreeAnchors anchors(trustFile, anchor);
    const TeamCertificate teamA
        = TeamCertificate::issue("TEAMA", team.publicKey(), anchor.publicKey(), testsupport::signerOf(anchor));

    TemporaryFolder home("ctl-signed");
    const auto signedCopy = [&](const fs::path& program, const std::string& name) {
        const fs::path copy = home / "bin" / name;
        fs::create_directories(copy.parent_path());
        fs::copy_file(program, copy);
        signFile(copy, team.publicKey(), testsupport::signerOf(team), teamA);
        return copy;
    };
    const fs::path agentProgram = signedCopy(MIRVALO_AGENTD, "mirvalo-agentd");
    const fs::path signedTool = signedCopy(MIRVALOCTL, "mirvaloctl");

    // A production root: the vendor gate provisioned, no services.
    const fs::path root = home / "root";
    testsupport::writeFile(root / "vendor/allowlist.json", R"({"revision": 1, "keys": []})");
    testsupport::RunningProgram agent(agentProgram, {"--root", root.string()},
        Environment{{"HOME", home.path().string()}, {"PATH", "/usr/bin:/bin"}, {"ASAN_OPTIONS", agentSanitizerOptions}},
        home.path());
    ASSERT_TRUE(agent.waitForError("[mirvalo_agentd] plataforma arriba")) << agent.errors();

    const auto served
        = testsupport::runProgram(signedTool, {"status", "--root", root.string()}, testsupport::ctlEnvironment());
    EXPECT_EQ(served.status, 0) << served.errors;
    EXPECT_EQ(served.output, "Mirvalo 1.1.0 — " + root.string() + "\n");

    const auto refused = testsupport::runCtl({"status", "--root", root.string()});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.output, "");
    const std::string refusal = "Error: hello rechazado: identidad no verificada: ";
    ASSERT_EQ(refused.errors.rfind(refusal, 0), 0u) << refused.errors;
    ASSERT_TRUE(refused.errors.ends_with("\n"));
    EXPECT_TRUE(
        testsupport::isToolClientId(refused.errors.substr(refusal.size(), refused.errors.size() - refusal.size() - 1)))
        << refused.errors;

    agent.signal(SIGTERM);
    EXPECT_EQ(agent.waitForExit(), 0) << agent.errors();
}
