#include "MirvaloPlatform/FolderEntries.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "MirvaloPlatform/SystemError.h"

namespace mirvalo {

std::vector<std::string> folderEntryNames(int folder, std::string_view action, const std::filesystem::path& shown)
{
    const int copy = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) throw SystemError(errno, action, shown);
    DIR* listing = ::fdopendir(copy);
    if (!listing) {
        const int code = errno;
        ::close(copy);
        throw SystemError(code, action, shown);
    }
    ::rewinddir(listing);
    std::vector<std::string> names;
    errno = 0;
    while (const dirent* entry = ::readdir(listing)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names.emplace_back(entry->d_name);
        errno = 0;
    }
    const int code = errno;
    ::closedir(listing);
    if (code != 0) throw SystemError(code, action, shown);
    return names;
}

} // namespace mirvalo
