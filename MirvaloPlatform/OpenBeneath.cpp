/*
 * Opens a path below a folder that is already open, giving the kernel the whole path at once
 * through openat2. If that call is unavailable or blocked, the same arguments go to a walk that
 * opens one folder after another. Both report failure as -1 with errno set, and neither closes the
 * caller's folder.
 */
#include "MirvaloPlatform/OpenBeneath.h"

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <linux/openat2.h>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "MirvaloPlatform/FileDescriptor.h"

namespace mirvalo {

int openBeneath(int folder, std::string_view relative, int flags, BeneathLinks links)
{
    // A string_view need not end in NUL, and the system call needs a C string.
    const std::string path(relative);
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC | O_NOCTTY);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS | (links == BeneathLinks::refuse ? RESOLVE_NO_SYMLINKS : 0);
    const long fd = ::syscall(SYS_openat2, folder, path.c_str(), &how, sizeof how);
    // ENOSYS: an old kernel; EPERM: a system-call filter that does not know openat2.
    if (fd < 0 && (errno == ENOSYS || errno == EPERM)) return openBeneathByComponents(folder, relative, flags, links);
    return static_cast<int>(fd);
}

// Each folder opened becomes the base of the next lookup. For "a/b/c" it opens "a", then "b"
// within it, and applies the caller's flags only to "c".
int openBeneathByComponents(int folder, std::string_view relative, int flags, BeneathLinks links)
{
    if (relative.empty() || relative.front() == '/') {
        errno = relative.empty() ? ENOENT : EXDEV;
        return -1;
    }
    const int noFollow = links == BeneathLinks::refuse ? O_NOFOLLOW : 0;
    // Works on a duplicate, because the walk closes each folder it leaves and the caller's must
    // stay open.
    FileDescriptor current(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
    if (!current.valid()) return -1;
    for (;;) {
        const std::size_t slash = relative.find('/');
        const std::string component(relative.substr(0, slash));
        // Checked before the last component is opened, so a path that ends in ".." is refused as
        // well.
        if (component == "." || component == "..") {
            errno = EXDEV;
            return -1;
        }
        if (slash == std::string_view::npos) return ::openat(current.get(), component.c_str(), flags | O_CLOEXEC | O_NOCTTY | noFollow);
        relative.remove_prefix(slash + 1);
        if (component.empty()) continue; // "a//b"
        FileDescriptor next(::openat(current.get(), component.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | noFollow));
        if (!next.valid()) {
            // With O_DIRECTORY a link is reported as ENOTDIR; say what openat2 would.
            struct stat info {};
            // Runs only after ENOTDIR with links refused, to tell a link from a plain file in the
            // middle of the path; a plain file keeps ENOTDIR.
            if (errno == ENOTDIR && noFollow != 0 && ::fstatat(current.get(), component.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISLNK(info.st_mode))
                errno = ELOOP;
            return -1;
        }
        current = std::move(next);
    }
}

} // namespace mirvalo
