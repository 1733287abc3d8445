/*
 * Exercises the code-signature gate against programs that the signing tool has signed, that were
 * altered afterwards, or that were left unsigned. The fixture builds a set of keys, certificates
 * and anchors for each test that runs. The tests copy programs into its folder, check them by
 * file, by pid, by message credentials or through a bundle manifest, and compare the team returned
 * or the full error text. For an invalid signature that text carries the path and the numeric
 * status, so a refusal for another reason than the planned one fails the test too.
 */
#include <gtest/gtest.h>

#include <sys/syscall.h>

#include "MirvaloCodeSign/CodeSignVerifier.h"
#include "MirvaloCodeSign/tests/SignedPrograms.h"
#include "MirvaloPlatform/XPCMessage.h"
#include "MirvaloProtocol/ServiceManifest.h"

using namespace mirvalo;
using namespace mirvalo::testsupport;
namespace fs = std::filesystem;

namespace {

const std::vector<std::string> teamA{"TEAMA"};

class CodeSignVerifierTest : public RootTrustTest {
protected:
    void SetUp() override
    {
        RootTrustTest::SetUp();
        // A skip in the base's SetUp only returns from that function, so it has to be asked for
        // here; otherwise the keys and the trust file would be made for a test whose body does not
        // run.
        if (!IsSkipped()) programs = std::make_unique<SignedPrograms>();
    }

    // The error text of a check that must fail.
    template <typename Check>
    static std::string refusal(Check&& check)
    {
        // Only a CodeSignError counts as a refusal. Another exception passes through and is left
        // to GoogleTest, which reports it as a failure.
        try {
            check();
        } catch (const CodeSignVerifier::CodeSignError& error) {
            return error.description();
        }
        // Unlike FAIL, this records the failure without returning, so it can stand in a function
        // that gives back a value. The empty text then differs from the expected one as well.
        ADD_FAILURE() << "the check passed";
        return {};
    }

    std::string refusalOfFile(const fs::path& file, const std::vector<std::string>& allowed = teamA) const
    {
        return refusal([&] { CodeSignVerifier::verifyExecutable(file, allowed, programs->signing); });
    }
    std::string refusalOfPid(pid_t pid, const std::vector<std::string>& allowed = teamA) const
    {
        return refusal([&] { CodeSignVerifier::verifyPid(pid, allowed, programs->signing); });
    }

    std::unique_ptr<SignedPrograms> programs;
};

// The text expected for a signature failure. The status is printed as its decimal number, and the
// path is a file's path or, for a process, "pid" and its number.
std::string invalid(const std::string& path, CodeSignStatus status)
{
    return "gate SO: firma inválida o no anclada a la raíz de confianza en " + path + " (" +
           std::to_string(static_cast<std::int32_t>(status)) + ")";
}

} // namespace

TEST_F(CodeSignVerifierTest, SignedCopyOfARealProgramRunsAndYieldsItsTeam)
{
    const fs::path program = programs->signedCopy(echoProgram, "echo");
    // Signing must leave the program runnable, so the copy is executed before its signature is
    // checked.
    const ProgramResult run = runProgram(program, {"hola"}, {});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output, "hola\n");
    // The result is the team found in the signature, not the head of the allowlist: OTHER comes
    // first and TEAMA is returned.
    EXPECT_EQ(CodeSignVerifier::verifyExecutable(program, {"OTHER", "TEAMA"}, programs->signing), "TEAMA");

    ChildProcess running(programs->signedCopy(sleepProgram, "sleep"), {"sleep", "600"});
    EXPECT_EQ(CodeSignVerifier::verifyPid(running.pid(), teamA, programs->signing), "TEAMA");
    EXPECT_EQ(CodeSignVerifier::verifyProcess(XPCCredentials(running.pid(), 0, 0), teamA, programs->signing), "TEAMA");
}

TEST_F(CodeSignVerifierTest, EachInvalidSignatureFailsWithItsOwnStatus)
{
    const fs::path tampered = programs->tamperedCopy(echoProgram, "tampered");
    const fs::path unsignedProgram = programs->copyOf(echoProgram, "unsigned");
    // This certificate names TEAMA too, but it was issued with the key of an anchor that the trust
    // file does not list, so the team's name alone gains nothing.
    const fs::path unanchored = programs->signedCopy(echoProgram, "unanchored", "unanchored", "unanchored");
    // With an empty certificate name the tool gets no certificate argument; the check then ends in
    // the same status as for an unlisted anchor.
    const fs::path adHoc = programs->signedCopy(echoProgram, "ad-hoc", "team", "");
    ChildProcess ended(programs->signedCopy(sleepProgram, "sleep"), {"sleep", "600"});
    // Killed but not yet reaped, the child keeps its pid. The first check below therefore meets a
    // zombie and the one after reap() a pid that was given up, and both must report processGone.
    ended.killLeavingZombie();
    const std::string endedPath = "pid " + std::to_string(ended.pid());

    EXPECT_EQ(refusalOfFile(tampered), invalid(tampered, CodeSignStatus::digestMismatch));
    EXPECT_EQ(refusalOfFile(unsignedProgram), invalid(unsignedProgram, CodeSignStatus::noSignature));
    EXPECT_EQ(refusalOfFile(unanchored), invalid(unanchored, CodeSignStatus::notAnchored));
    EXPECT_EQ(refusalOfFile(adHoc), invalid(adHoc, CodeSignStatus::notAnchored));
    EXPECT_EQ(refusalOfPid(ended.pid()), invalid(endedPath, CodeSignStatus::processGone));
    EXPECT_EQ(refusalOfFile(programs->folder / "absent"),
              invalid(programs->folder / "absent", CodeSignStatus::fileUnreadable));
    ended.reap();
    EXPECT_EQ(refusalOfPid(ended.pid()), invalid(endedPath, CodeSignStatus::processGone));

    // The comparisons above see only the description, so the same refusal is caught once more to
    // read the kind, path and status that a caller can branch on.
    try {
        CodeSignVerifier::verifyExecutable(tampered, teamA, programs->signing);
        FAIL() << "a tampered program passed";
    } catch (const CodeSignVerifier::CodeSignError& error) {
        EXPECT_EQ(error.kind(), CodeSignVerifier::CodeSignError::Kind::signatureInvalid);
        EXPECT_EQ(error.path(), tampered.string());
        EXPECT_EQ(error.status(), static_cast<std::int32_t>(CodeSignStatus::digestMismatch));
    }
}

TEST_F(CodeSignVerifierTest, ValidSignatureMustNameAnAllowedTeam)
{
    const fs::path program = programs->signedCopy(echoProgram, "echo");
    // Signed with the team's key under a certificate from the listed anchor that carries no Team
    // ID: the signature itself holds, and the refusal is about the missing team.
    const fs::path noTeam = programs->signedCopy(echoProgram, "no-team", "team", "no-team");

    EXPECT_EQ(refusalOfFile(noTeam), "gate SO: sin Team ID (¿ad-hoc?) en " + noTeam.string());
    const std::string notAllowed = "gate SO: Team ID 'TEAMA' fuera de la allowlist en " + program.string();
    EXPECT_EQ(refusalOfFile(program, {"TEAMB"}), notAllowed);
    // Neither another letter case nor a trailing blank matches TEAMA.
    EXPECT_EQ(refusalOfFile(program, {"teama", "TEAMA "}), notAllowed);
    // An empty allowlist refuses the team; it does not stand for any team.
    EXPECT_EQ(refusalOfFile(program, {}), notAllowed);

    ChildProcess sleeping(programs->signedCopy(sleepProgram, "sleep", "team", "no-team"), {"sleep", "600"});
    EXPECT_EQ(refusalOfPid(sleeping.pid()), "gate SO: sin Team ID (¿ad-hoc?) en pid " + std::to_string(sleeping.pid()));
}

TEST_F(CodeSignVerifierTest, NoCheckPassesWithoutTheAnchors)
{
    const fs::path program = programs->signedCopy(echoProgram, "echo");
    // Mode 0777 lets every user write in the folder of the anchors file, and the check then
    // refuses to use the anchors. Back at 0755 the same program passes, which shows that the mode
    // alone made the difference.
    fs::permissions(programs->trustFolder(), fs::perms(0777));
    EXPECT_EQ(refusalOfFile(program), invalid(program, CodeSignStatus::anchorsUnavailable));
    fs::permissions(programs->trustFolder(), fs::perms(0755));
    EXPECT_EQ(CodeSignVerifier::verifyExecutable(program, teamA, programs->signing), "TEAMA");
}

TEST_F(CodeSignVerifierTest, SenderNamedByItsCredentials)
{
    ChildProcess running(programs->signedCopy(sleepProgram, "sleep"), {"sleep", "600"});
    // A pidfd refers to this one process and not to its number, so it cannot come to mean a later
    // process that is given the same pid.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, running.pid(), 0));
    ASSERT_GE(pidfd, 0);
    const XPCCredentials sender(running.pid(), 0, 0, pidfd);
    EXPECT_EQ(CodeSignVerifier::verifyProcess(sender, teamA, programs->signing), "TEAMA");

    running.killLeavingZombie();
    running.reap();
    // The credentials are the ones that passed above, made while the process was alive; the check
    // has to look at the process again on each call.
    EXPECT_EQ(refusal([&] { CodeSignVerifier::verifyProcess(sender, teamA, programs->signing); }),
              invalid("pid " + std::to_string(running.pid()), CodeSignStatus::processGone));
    // Default credentials name no process, so the text shows "?" in place of a pid and the status
    // is a separate one from processGone.
    EXPECT_EQ(refusal([&] { CodeSignVerifier::verifyProcess(XPCCredentials(), teamA, programs->signing); }),
              invalid("pid ?", CodeSignStatus::noSenderIdentity));
}

TEST_F(CodeSignVerifierTest, BundleCheckTakesTheManifestsExecutablesInOrder)
{
    const fs::path bundle = programs->folder / "bundles";
    programs->signedCopy(echoProgram, "bundles/bin/good");
    programs->copyOf(echoProgram, "bundles/z/unsigned");
    programs->tamperedCopy(echoProgram, "bundles/a/tampered");
    programs->signedCopy(echoProgram, "bundles/bin/unanchored", "unanchored", "unanchored");

    const CodeSignVerifier verifier(teamA, programs->signing);
    // The calls go through the interface, so it is the verifier's override that is tested.
    const BundleVerifier& gate = verifier;
    // The map is sorted by platform key. The cases below pair early keys with late paths to tell
    // the two orders apart.
    const auto refusalOf = [&](std::map<std::string, std::string> executables) {
        ServiceManifest manifest;
        manifest.executables = std::move(executables);
        return refusal([&] { gate.verify(bundle, manifest); });
    };
    const auto passes = [&](std::map<std::string, std::string> executables) {
        ServiceManifest manifest;
        manifest.executables = std::move(executables);
        EXPECT_NO_THROW(gate.verify(bundle, manifest));
    };

    // Every platform key counts; a path named twice is one executable; missing files pass.
    passes({{"linux-x86_64", "bin/good"}, {"darwin-x86_64", "bin/good"}, {"linux-arm64", "bin/missing"}});
    passes({{"linux-x86_64", "missing"}});
    passes({});
    // Sorted by path, not by platform key, and the first failure ends the check.
    EXPECT_EQ(refusalOf({{"a-key", "z/unsigned"}, {"b-key", "a/tampered"}, {"c-key", "bin/good"}}),
              invalid((bundle / "a/tampered").string(), CodeSignStatus::digestMismatch));
    // The path "bin/unanchored" sorts before "z/unsigned" although its key, b-key, comes second,
    // so its status is the one reported.
    EXPECT_EQ(refusalOf({{"a-key", "z/unsigned"}, {"b-key", "bin/unanchored"}}),
              invalid((bundle / "bin/unanchored").string(), CodeSignStatus::notAnchored));
    // A good executable does not end the check: bin/good passes first and z/unsigned is still
    // examined.
    EXPECT_EQ(refusalOf({{"linux-x86_64", "bin/good"}, {"linux-arm64", "z/unsigned"}}),
              invalid((bundle / "z/unsigned").string(), CodeSignStatus::noSignature));

    // The instance's own allowlist decides the team.
    const CodeSignVerifier otherTeams({"TEAMB"}, programs->signing);
    ServiceManifest manifest;
    manifest.executables = {{"linux-x86_64", "bin/good"}};
    EXPECT_EQ(refusal([&] { otherTeams.verify(bundle, manifest); }),
              "gate SO: Team ID 'TEAMA' fuera de la allowlist en " + (bundle / "bin/good").string());
}
