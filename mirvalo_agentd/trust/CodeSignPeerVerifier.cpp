/*
 * Turns a peer's pid into a verdict by checking that process's signature; the mode matters only
 * once that check has failed.
 */
#include "mirvalo_agentd/trust/CodeSignPeerVerifier.h"

#include <exception>

#include "MirvaloCodeSign/CodeSignVerifier.h"

namespace mirvalo {

CodeSignPeerVerifier::CodeSignPeerVerifier(std::vector<std::string> teamIds, bool enforce, CodeSigning codeSigning)
    : teamIds_(std::move(teamIds)), enforce_(enforce), codeSigning_(std::move(codeSigning))
{
}

const CodeSigning& CodeSignPeerVerifier::defaultCodeSigning()
{
    return CodeSignVerifier::systemCodeSigning();
}

PeerVerdict CodeSignPeerVerifier::verdict(const PeerCredentials& credentials)
{
    if (!credentials.pid) return PeerVerdict::unverified("sin pid (LOCAL_PEERPID no disponible)");
    std::string reason;
    try {
        // A failed check arrives as an exception, so only a normal return from verifyPid yields
        // trust.
        return PeerVerdict::trusted(CodeSignVerifier::verifyPid(*credentials.pid, teamIds_, codeSigning_));
    } catch (const std::exception& error) {
        // Copied, since the error ends with this handler and both returns below use its text.
        reason = error.what();
    }
    if (enforce_) return PeerVerdict::rejected(reason);
    return PeerVerdict::unverified(reason + " — solo log (dev)");
}

} // namespace mirvalo
