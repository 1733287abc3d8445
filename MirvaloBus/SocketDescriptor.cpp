#include "MirvaloBus/SocketDescriptor.h"

#include <unistd.h>

namespace mirvalo {

void SocketDescriptor::reset(int fd) noexcept
{
    if (fd_ >= 0 && fd_ != fd) {
        ::close(fd_); // Linux releases the descriptor even when close reports EINTR
    }
    fd_ = fd;
}

} // namespace mirvalo
