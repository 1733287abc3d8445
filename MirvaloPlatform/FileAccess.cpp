/*
 * Answers questions about a path from a fresh system call each time. Only the owner query throws;
 * the two permission queries turn any failure, a missing path included, into false.
 */
#include "MirvaloPlatform/FileAccess.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "MirvaloPlatform/SystemError.h"

namespace mirvalo::FileAccess {

uid_t ownerOf(const std::filesystem::path& path)
{
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) throw SystemError(errno, "no se pudieron leer los atributos de", path);
    return info.st_uid;
}

bool writableByEffectiveIds(const std::filesystem::path& path)
{
    return ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0;
}

bool executableFile(const std::filesystem::path& path)
{
    struct stat info {};
    // The type test is needed because execute permission on a folder means that it may be
    // searched.
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)
        && ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

uid_t effectiveUserId()
{
    return ::geteuid();
}

} // namespace mirvalo::FileAccess
