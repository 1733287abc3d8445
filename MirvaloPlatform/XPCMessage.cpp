/*
 * Gives lookups a pointer into the dictionary's own entries, and lets copied credentials share one
 * pidfd.
 */
#include "MirvaloPlatform/XPCMessage.h"

#include <unistd.h>

namespace mirvalo {

const std::string* XPCDictionary::data(std::string_view key) const noexcept
{
    const auto found = entries_.find(key);
    return found == entries_.end() ? nullptr : &found->second;
}

XPCCredentials::XPCCredentials(std::optional<pid_t> pid, uid_t uid, gid_t gid, int pidfd)
    : pid_(pid), uid_(uid), gid_(gid)
{
    // Descriptor 0 is valid, so only a negative number leaves the pointer null.
    if (pidfd >= 0)
        pidfd_ = std::shared_ptr<const int>(new int(pidfd), [](const int* fd) {
            ::close(*fd);
            delete fd;
        });
}

} // namespace mirvalo
