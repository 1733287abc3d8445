/*
 * Asks the system about a file's owner, this process's effective user and its right to write into
 * a folder. The first query throws on failure, while the write check answers false for any error,
 * a missing folder included.
 */
#include "MirvaloPlatform/FileOwnership.h"

#include "MirvaloPlatform/SystemError.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mirvalo::FileOwnership {

std::uint32_t ownerOf(const std::filesystem::path& path)
{
    struct stat attributes {};
    if (::lstat(path.c_str(), &attributes) != 0) throw SystemError(errno, "no se pudieron leer los atributos de", path);
    return static_cast<std::uint32_t>(attributes.st_uid);
}

std::uint32_t effectiveUserId()
{
    return static_cast<std::uint32_t>(::geteuid());
}

bool writableByEffectiveIds(const std::filesystem::path& folder)
{
    return ::faccessat(AT_FDCWD, folder.c_str(), W_OK, AT_EACCESS) == 0;
}

} // namespace mirvalo::FileOwnership
