#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace mirvalo {

// Who is at the other end of a connected Unix-domain socket, as the kernel recorded it when
// the peer connected.
struct PeerCredentials {
    std::uint32_t uid = 0;           // effective user id of the peer process
    std::optional<std::int32_t> pid; // absent when the kernel does not give it

    // "uid=501 pid=1234", or "uid=501 pid=?" without a pid.
    std::string description() const;

    // The credentials of the peer of `fd` (SO_PEERCRED); absent when the query fails. A pid
    // of 0 (a peer outside this process's pid namespace) counts as absent.
    static std::optional<PeerCredentials> query(int fd) noexcept;

    friend bool operator==(const PeerCredentials&, const PeerCredentials&) = default;
};

} // namespace mirvalo
