/*
 * Opens or creates the lock file, then asks for its lock once. The lock belongs to the open file,
 * so the descriptor moves into the returned object only when the lock was obtained.
 */
#include "MirvaloPlatform/FileLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>

namespace mirvalo {

ExclusiveFileLock ExclusiveFileLock::tryAcquire(const std::filesystem::path& path, mode_t mode)
{
    constexpr int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY;
    // O_EXCL succeeds only when this call made the file, so an existing file keeps its
    // permissions.
    FileDescriptor file(::open(path.c_str(), flags | O_CREAT | O_EXCL, mode));
    if (file) {
        // Exactly `mode`, whatever the process's creation mask.
        (void)::fchmod(file.get(), mode);
    } else if (errno == EEXIST) {
        file = FileDescriptor(::open(path.c_str(), flags));
    }
    if (!file) return ExclusiveFileLock(FileDescriptor(), Outcome::unavailable);
    int result = 0;
    do {
        result = ::flock(file.get(), LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    if (result == 0) return ExclusiveFileLock(std::move(file), Outcome::held);
    // EWOULDBLOCK means that another open file has the lock.
    return ExclusiveFileLock(FileDescriptor(), errno == EWOULDBLOCK ? Outcome::heldElsewhere : Outcome::unavailable);
}

void ExclusiveFileLock::release() noexcept
{
    if (file_) (void)::flock(file_.get(), LOCK_UN);
    file_.reset();
}

} // namespace mirvalo
