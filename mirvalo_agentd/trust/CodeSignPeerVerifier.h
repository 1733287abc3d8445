#pragma once

#include <string>
#include <vector>

#include "MirvaloBus/PeerVerifier.h"
#include "MirvaloPlatform/CodeSigning.h"

namespace mirvalo {

// The agent's judge of the process behind each bus connection: the code-signature gate applied
// to the peer's running program. A peer whose signature is valid, anchored and made by an
// allowed team is trusted; any other peer is rejected when the verifier enforces, and only
// marked unverified, with the reason, when it does not (development).
//
// Immutable; any thread may ask it. Each verdict reads the peer's program, so it blocks for
// the length of a signature check.
class CodeSignPeerVerifier final : public PeerVerifier {
public:
    CodeSignPeerVerifier(std::vector<std::string> teamIds, bool enforce,
        CodeSigning codeSigning = defaultCodeSigning());

    const std::vector<std::string>& teamIds() const noexcept { return teamIds_; }
    bool enforce() const noexcept { return enforce_; }

    // Never fails: without a pid the peer is unverified "sin pid (LOCAL_PEERPID no
    // disponible)" whatever the mode; a failed check gives the gate's text, rejected when
    // enforcing, else unverified with " — solo log (dev)" after it.
    PeerVerdict verdict(const PeerCredentials& credentials) override;

    // The code-signing services over the system's trust file of anchors.
    static const CodeSigning& defaultCodeSigning();

private:
    std::vector<std::string> teamIds_;
    bool enforce_;
    CodeSigning codeSigning_;
};

} // namespace mirvalo
