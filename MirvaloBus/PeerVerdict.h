#pragma once

#include <string>

namespace mirvalo {

// What a peer check concluded about a connected process.
class PeerVerdict {
public:
    enum class Kind {
        trusted,    // passed; the text names the signing team
        unverified, // could not be judged, or failed while not enforcing; still served
        rejected,   // failed; the connection is closed
    };

    static PeerVerdict trusted(std::string team) { return PeerVerdict(Kind::trusted, std::move(team)); }
    static PeerVerdict unverified(std::string reason) { return PeerVerdict(Kind::unverified, std::move(reason)); }
    static PeerVerdict rejected(std::string reason) { return PeerVerdict(Kind::rejected, std::move(reason)); }

    Kind kind() const noexcept { return kind_; }
    // The team of `trusted`, the reason of the other two.
    const std::string& text() const noexcept { return text_; }

    friend bool operator==(const PeerVerdict&, const PeerVerdict&) = default;

private:
    PeerVerdict(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

    Kind kind_;
    std::string text_;
};

} // namespace mirvalo
