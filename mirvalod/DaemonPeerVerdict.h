#pragma once

#include <string>

namespace mirvalo {

// The caller gate's verdict on the sender of one message. A trusted caller carries the Team ID
// of its code signature; an unverified one is served and a rejected one refused, each with
// the gate's reason.
class DaemonPeerVerdict {
public:
    enum class Kind { trusted, unverified, rejected };

    static DaemonPeerVerdict trusted(std::string team) { return {Kind::trusted, std::move(team)}; }
    static DaemonPeerVerdict unverified(std::string reason) { return {Kind::unverified, std::move(reason)}; }
    static DaemonPeerVerdict rejected(std::string reason) { return {Kind::rejected, std::move(reason)}; }

    Kind kind() const noexcept { return kind_; }
    // The Team ID of a trusted caller; the reason of the other two.
    const std::string& detail() const noexcept { return detail_; }

    // How the audit trail names the caller: "team:<Team ID>", "unverified:<reason>" or
    // "rejected:<reason>".
    std::string label() const;

    friend bool operator==(const DaemonPeerVerdict&, const DaemonPeerVerdict&) = default;

private:
    DaemonPeerVerdict(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

    Kind kind_;
    std::string detail_;
};

} // namespace mirvalo
