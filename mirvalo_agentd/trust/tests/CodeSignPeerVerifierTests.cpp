/*
 * Checks which verdict a peer process gets from its code signature, the team allowlist and the
 * enforce flag. The fixture copies a sleep program, signs the copy inside a CodeSignWorld and runs
 * it, so the verifier judges the pid of a real process. One table of failing peers is judged
 * twice, enforcing and not, and the two verdicts may differ only in their kind and a log-only
 * suffix.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tests/support/CodeSignTestSupport.h"
#include "mirvalo_agentd/trust/CodeSignPeerVerifier.h"

using namespace mirvalo;
using namespace mirvalo::testsupport;

namespace {

const std::vector<std::string> teamA{"TEAMA"};

class CodeSignPeerVerifierTest : public RootTrustTest {
protected:
    PeerVerdict verdictOf(pid_t pid, bool enforce, const std::vector<std::string>& teams = teamA) const
    {
        CodeSignPeerVerifier verifier(teams, enforce, world.signing);
        return verifier.verdict(PeerCredentials{.uid = 0, .pid = pid});
    }

    // A running copy of sleep signed as `team` (no certificate at all: ad hoc; an empty
    // optional team: a certificate without a Team ID).
    std::unique_ptr<ChildProcess> runSigned(const std::string& name, std::optional<std::optional<std::string>> team)
    {
        const auto copy = world.copyOf(sleepProgram, name);
        // The outer optional decides whether there is a certificate, the inner one whether it
        // names a team: an empty `std::optional<std::string>` still signs with a certificate,
        // while `std::nullopt` signs without one.
        if (team) {
            world.sign(copy, world.team, world.certificate(*team, world.team, world.anchor));
        } else {
            world.sign(copy, world.team, std::nullopt);
        }
        // The name becomes argv[0] and "60" the seconds to sleep, which keeps the peer alive while
        // it is judged.
        return std::make_unique<ChildProcess>(copy, std::vector<std::string>{name, "60"});
    }

    CodeSignWorld world;
};

} // namespace

TEST(CodeSignPeerVerifier, WithoutAPidNothingIsChecked)
{
    for (bool enforce : {true, false}) {
        CodeSignPeerVerifier verifier(teamA, enforce);
        EXPECT_EQ(verifier.verdict(PeerCredentials{.uid = 501, .pid = std::nullopt}),
            PeerVerdict::unverified("sin pid (LOCAL_PEERPID no disponible)"));
    }
}

TEST_F(CodeSignPeerVerifierTest, AnAllowedTeamIsTrustedInBothModes)
{
    auto peer = runSigned("allowed", std::optional<std::string>("TEAMA"));
    EXPECT_EQ(verdictOf(peer->pid(), true), PeerVerdict::trusted("TEAMA"));
    EXPECT_EQ(verdictOf(peer->pid(), false), PeerVerdict::trusted("TEAMA"));
}

TEST_F(CodeSignPeerVerifierTest, AFailedCheckIsRejectedOnlyWhenEnforcing)
{
    auto noTeam = runSigned("no-team", std::optional<std::string>());
    auto otherTeam = runSigned("other-team", std::optional<std::string>("TEAMB"));
    auto adHoc = runSigned("ad-hoc", std::nullopt);
    auto gone = runSigned("gone", std::optional<std::string>("TEAMA"));
    // Killed and then reaped, so the pid no longer names a process although its signature was
    // good; the verdict is expected to read like an invalid signature.
    gone->killLeavingZombie();
    gone->reap();

    struct Case {
        pid_t pid;
        std::vector<std::string> teams;
        std::string reasonStart; // the gate's text, up to what depends on the platform
    };
    const Case cases[] = {
        {noTeam->pid(), teamA, "gate SO: sin Team ID (¿ad-hoc?) en pid " + std::to_string(noTeam->pid())},
        {otherTeam->pid(), teamA,
            "gate SO: Team ID 'TEAMB' fuera de la allowlist en pid " + std::to_string(otherTeam->pid())},
        {adHoc->pid(), teamA,
            "gate SO: firma inválida o no anclada a la raíz de confianza en pid " + std::to_string(adHoc->pid())},
        {gone->pid(), teamA,
            "gate SO: firma inválida o no anclada a la raíz de confianza en pid " + std::to_string(gone->pid())},
        // An allowlist that did not decode admits nobody.
        {otherTeam->pid(), {}, "gate SO: Team ID 'TEAMB' fuera de la allowlist en pid " + std::to_string(otherTeam->pid())},
    };
    for (const Case& c : cases) {
        const PeerVerdict enforced = verdictOf(c.pid, true, c.teams);
        EXPECT_EQ(enforced.kind(), PeerVerdict::Kind::rejected) << c.reasonStart;
        // `rfind(x, 0) == 0` is a prefix test, so the platform's own detail after the pid is not
        // compared.
        EXPECT_EQ(enforced.text().rfind(c.reasonStart, 0), 0u) << enforced.text();

        const PeerVerdict logged = verdictOf(c.pid, false, c.teams);
        EXPECT_EQ(logged.kind(), PeerVerdict::Kind::unverified) << c.reasonStart;
        // Without enforcement the full reason must survive, so a log shows what enforcing would
        // have refused.
        EXPECT_EQ(logged.text(), enforced.text() + " — solo log (dev)");
    }
}
