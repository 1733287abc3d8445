#include "MirvaloPlatform/TreeRemoval.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "MirvaloPlatform/FileDescriptor.h"
#include "MirvaloPlatform/FolderEntries.h"
#include "MirvaloPlatform/SystemError.h"

namespace mirvalo {

namespace fs = std::filesystem;

namespace {

const char* const failedRemoval = "no se pudo borrar";

void removeEntry(int parent, const std::string& name, const fs::path& shown, bool mustExist, FolderAccess access);

void emptyFolder(int folder, const fs::path& shown, FolderAccess access)
{
    for (const std::string& name : folderEntryNames(folder, failedRemoval, shown))
        removeEntry(folder, name, shown / name, false, access);
}

// Removes `name` of the open folder `parent`: anything but a real folder by unlinking it, a real
// folder after emptying it through its own descriptor.
void removeEntry(int parent, const std::string& name, const fs::path& shown, bool mustExist, FolderAccess access)
{
    struct stat seen {};
    if (::fstatat(parent, name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT && !mustExist) return;
        throw SystemError(errno, failedRemoval, shown);
    }
    if (!S_ISDIR(seen.st_mode)) {
        if (::unlinkat(parent, name.c_str(), 0) == 0 || (errno == ENOENT && !mustExist)) return;
        throw SystemError(errno, failedRemoval, shown);
    }
    if (access == FolderAccess::ownerFirst && (seen.st_mode & S_IRWXU) != S_IRWXU) {
        // The C library refuses to change a link's mode here, so a folder replaced by a link since it was seen
        // keeps its target untouched; the open below then fails as it should.
        (void)::fchmodat(parent, name.c_str(), (seen.st_mode & 07777) | S_IRWXU, AT_SYMLINK_NOFOLLOW);
    }
    {
        // A folder replaced by a link since it was seen is not opened (ELOOP or ENOTDIR).
        const FileDescriptor folder(
            ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
        if (!folder) {
            if (errno == ENOENT && !mustExist) return;
            throw SystemError(errno, failedRemoval, shown);
        }
        emptyFolder(folder.get(), shown, access);
    }
    if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0 && !(errno == ENOENT && !mustExist))
        throw SystemError(errno, failedRemoval, shown);
}

} // namespace

void removeTree(const fs::path& path, FolderAccess access)
{
    // "a/b/" names b: the trailing separators go before the last component is taken.
    std::string text = path.string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    const fs::path target(text);
    const std::string name = target.filename().string();
    if (name.empty() || name == "." || name == ".." || text.find('\0') != std::string::npos)
        throw SystemError(EINVAL, failedRemoval, path);
    const fs::path parentPath = target.has_parent_path() ? target.parent_path() : fs::path(".");
    const FileDescriptor parent(::open(parentPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY));
    if (!parent) throw SystemError(errno, failedRemoval, path);
    removeEntry(parent.get(), name, path, true, access);
}

} // namespace mirvalo
