/*
 * Creates a folder by trying it first and turning to its parents only when the system reports one
 * missing.
 */
#include "MirvaloPlatform/Folders.h"

#include "MirvaloPlatform/SystemError.h"

#include <cerrno>
#include <sys/stat.h>

namespace mirvalo::Folders {

namespace {

constexpr const char* cannotCreate = "no se pudo crear la carpeta";

} // namespace

void create(const std::filesystem::path& folder, mode_t mode)
{
    // At most two rounds: with only "a" present, "a/b/c" fails, create("a/b") runs, and the second
    // round makes "c".
    for (bool parentMade = false;; parentMade = true) {
        if (::mkdir(folder.c_str(), mode) == 0) {
            // The process's umask may have taken bits away.
            if (::chmod(folder.c_str(), mode) != 0) throw SystemError(errno, cannotCreate, folder);
            return;
        }
        const int code = errno;
        if (code == EEXIST) {
            struct stat info {};
            // stat() follows links, so a link to a folder counts as one.
            if (::stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return;
            throw SystemError(ENOTDIR, cannotCreate, folder);
        }
        const std::filesystem::path parent = folder.parent_path();
        // An empty parent or "/" ends the recursion.
        if (code != ENOENT || parentMade || parent.empty() || parent == folder)
            throw SystemError(code, cannotCreate, folder);
        create(parent, mode);
    }
}

} // namespace mirvalo::Folders
