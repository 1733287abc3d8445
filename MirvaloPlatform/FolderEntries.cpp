/*
 * Lists a folder through an open descriptor, and builds on that a listing with modification times.
 * The timed version opens the folder once and uses that descriptor both for the names and for each
 * entry's attributes, so a rename of the folder midway does not mix two folders.
 */
#include "MirvaloPlatform/FolderEntries.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "MirvaloPlatform/FileDescriptor.h"
#include "MirvaloPlatform/SystemError.h"

namespace mirvalo {

std::vector<std::string> folderEntryNames(int folder, std::string_view action, const std::filesystem::path& shown)
{
    // closedir() closes the descriptor it works on, so the caller's `folder` is duplicated and
    // stays open.
    const int copy = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) throw SystemError(errno, action, shown);
    DIR* listing = ::fdopendir(copy);
    if (!listing) {
        // close() may overwrite errno, so the code is kept first.
        const int code = errno;
        ::close(copy);
        throw SystemError(code, action, shown);
    }
    ::rewinddir(listing);
    std::vector<std::string> names;
    // readdir() returns null both at the end and on failure; only an errno cleared before each
    // call tells them apart.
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

std::vector<TimedFolderEntry> timedFolderEntries(const std::filesystem::path& folder)
{
    constexpr const char* failedListing = "no se pudo listar";
    const FileDescriptor opened(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
    if (!opened) throw SystemError(errno, failedListing, folder);
    std::vector<TimedFolderEntry> entries;
    for (std::string& name : folderEntryNames(opened.get(), failedListing, folder)) {
        TimedFolderEntry entry{std::move(name), std::nullopt};
        struct stat seen {};
        // An entry removed since the listing stays in the result without a time.
        if (::fstatat(opened.get(), entry.name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) == 0) {
            entry.modified = std::chrono::system_clock::time_point(std::chrono::duration_cast<
                std::chrono::system_clock::duration>(std::chrono::seconds(seen.st_mtim.tv_sec) +
                                                      std::chrono::nanoseconds(seen.st_mtim.tv_nsec)));
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

} // namespace mirvalo
