/*
 * Asks the kernel for the uid and pid of a socket's peer and formats them as text.
 */
#include "MirvaloBus/PeerCredentials.h"

#include <sys/socket.h>

namespace mirvalo {

std::string PeerCredentials::description() const
{
    return "uid=" + std::to_string(uid) + " pid=" + (pid ? std::to_string(*pid) : std::string("?"));
}

std::optional<PeerCredentials> PeerCredentials::query(int fd) noexcept
{
    ucred credentials{};
    socklen_t length = sizeof credentials;
    // The kernel writes back the length it filled in, so a differing length also counts as a
    // failed query.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || length != sizeof credentials) {
        return std::nullopt;
    }
    PeerCredentials result;
    result.uid = credentials.uid;
    if (credentials.pid > 0) {
        result.pid = credentials.pid;
    }
    return result;
}

} // namespace mirvalo
