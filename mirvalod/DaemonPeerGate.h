#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "MirvaloPlatform/CodeSigning.h"
#include "mirvalod/DaemonPeerVerdict.h"

namespace mirvalo {

class XPCCredentials;
class XPCMessage;

// The caller gate: who sent one request message. It judges every message afresh, before the
// message's task starts, and keeps nothing between calls.
//
// First, in both modes, the message's credentials must name the process that opened its
// connection: a process writing on a socket it did not open, or a privileged sender forging
// another process's credentials, borrows no identity.
//
// Provisioned (a Team ID list, possibly empty), the sender's running program must carry a
// valid anchored signature whose Team ID is on the list; user ids play no part, root's
// included. Not provisioned, the kernel's word on the sender's uid is the only identity there
// is: a caller of the daemon's own effective uid, which can already do all the daemon does,
// is served as unverified; any other uid is rejected.
//
// Any thread may ask; the gate never changes once built.
class DaemonPeerGate {
public:
    // The reason of every verdict of a gate without a Team ID list.
    static constexpr const char* unprovisionedReason = "gate SO sin provisionar (sin vendor/teams.json)";
    // The label of the sender in the signature check's texts.
    static constexpr const char* senderLabel = "cliente xpc";

    // `teamIds` absent: not provisioned. `codeSigning`: the services that find and check the
    // sender's code. `daemonUid`: the one uid an unprovisioned gate serves.
    DaemonPeerGate(std::optional<std::vector<std::string>> teamIds, CodeSigning codeSigning, uid_t daemonUid);
    // The same, serving this process's effective uid when not provisioned.
    DaemonPeerGate(std::optional<std::vector<std::string>> teamIds, CodeSigning codeSigning);
    virtual ~DaemonPeerGate() = default;

    const std::optional<std::vector<std::string>>& teamIds() const noexcept { return teamIds_; }

    // The verdict on the sender of `message`, a message received on a listener's connection.
    // Never fails.
    virtual DaemonPeerVerdict verdict(const XPCMessage& message) const;

    // The same from the two records it rests on: the message's credentials and the process
    // that opened its connection (nothing when unknown).
    DaemonPeerVerdict verdict(const XPCCredentials& sender,
                              const std::optional<XPCCredentials>& connectingProcess) const;

private:
    DaemonPeerVerdict signatureVerdict(const XPCCredentials& sender) const;

    std::optional<std::vector<std::string>> teamIds_;
    CodeSigning codeSigning_;
    uid_t daemonUid_;
};

} // namespace mirvalo
