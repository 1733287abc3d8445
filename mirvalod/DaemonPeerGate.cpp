/*
 * Turns a message's credentials into a verdict by successive checks, the first failure deciding.
 * The process comparison comes first; then either the uid decides, or the sender's running code is
 * looked up, resolved to its static code and checked against the team list. Failures along the way
 * become rejections with a reason, so callers need no error handling.
 */
#include "mirvalod/DaemonPeerGate.h"

#include <unistd.h>

#include <cstdint>
#include <utility>

#include "MirvaloCodeSign/CodeSignVerifier.h"
#include "MirvaloPlatform/XPCListener.h"
#include "MirvaloPlatform/XPCMessage.h"

namespace mirvalo {

namespace {

std::string statusText(CodeSignStatus status)
{
    return std::to_string(static_cast<std::int32_t>(status));
}

} // namespace

DaemonPeerGate::DaemonPeerGate(std::optional<std::vector<std::string>> teamIds, CodeSigning codeSigning,
                               uid_t daemonUid)
    : teamIds_(std::move(teamIds)), codeSigning_(std::move(codeSigning)), daemonUid_(daemonUid)
{
}

// The effective uid is read once, here; a later change of it does not alter whom the gate serves.
DaemonPeerGate::DaemonPeerGate(std::optional<std::vector<std::string>> teamIds, CodeSigning codeSigning)
    : DaemonPeerGate(std::move(teamIds), std::move(codeSigning), ::geteuid())
{
}

DaemonPeerVerdict DaemonPeerGate::verdict(const XPCMessage& message) const
{
    // A message without a connection is judged as having an unknown opener, which the next
    // overload rejects.
    static const std::optional<XPCCredentials> unknown;
    const std::shared_ptr<XPCPeerConnection>& remote = message.remoteConnection();
    return verdict(message.sender(), remote ? remote->connectingProcess() : unknown);
}

DaemonPeerVerdict DaemonPeerGate::verdict(const XPCCredentials& sender,
                                          const std::optional<XPCCredentials>& connectingProcess) const
{
    // A missing pid on either side counts as a mismatch, just as sender 412 on a connection opened
    // by 977 does.
    if (!sender.pid() || !connectingProcess || !connectingProcess->pid() || *sender.pid() != *connectingProcess->pid())
        return DaemonPeerVerdict::rejected("el mensaje xpc no viene del proceso que abrió la conexión");
    // Only an absent list leads here; an empty one still goes on to the signature check.
    if (!teamIds_) {
        if (sender.uid() == daemonUid_) return DaemonPeerVerdict::unverified(unprovisionedReason);
        return DaemonPeerVerdict::rejected(std::string(unprovisionedReason) + ": uid " + std::to_string(sender.uid()) +
                                           " no autorizado");
    }
    try {
        return signatureVerdict(sender);
    } catch (...) {
        // Only the memory running out gets here; the sender is not let through.
        return DaemonPeerVerdict::rejected(std::string("no se pudo comprobar la firma del ") + senderLabel);
    }
}

// Call only when teamIds_ is set, since it is dereferenced without a test. Each lookup's status is
// tested before its value is used.
DaemonPeerVerdict DaemonPeerGate::signatureVerdict(const XPCCredentials& sender) const
{
    CodeSignResult<GuestCode> guest = codeSigning_.guest(sender);
    if (!guest.ok())
        return DaemonPeerVerdict::rejected("sin identidad de código en el mensaje xpc (" + statusText(guest.status()) +
                                           ")");
    CodeSignResult<StaticCode> code = codeSigning_.staticCode(guest.value());
    if (!code.ok())
        return DaemonPeerVerdict::rejected("sin static code del " + std::string(senderLabel) + " (" +
                                           statusText(code.status()) + ")");
    try {
        return DaemonPeerVerdict::trusted(CodeSignVerifier::check(code.value(), senderLabel, *teamIds_));
    } catch (const CodeSignVerifier::CodeSignError& error) {
        // Only signature errors keep their own text; other exceptions reach the general rejection
        // in verdict().
        return DaemonPeerVerdict::rejected(error.description());
    }
}

} // namespace mirvalo
