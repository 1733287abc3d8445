/*
 * Manages the private folder beside the installed bundle where the swap and the rollback keep
 * their copies. `ready` creates the folder when needed and `existing` only looks for it, and both
 * refuse one that fails the check in `usable`. Removal of a slot has two stages:
 * `discardInBackground` renames it and deletes it on the pool, and `sweepDiscarded` collects what
 * such deletions left behind.
 */
#include "mirvalod/PlatformSlots.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "MirvaloPlatform/FileDescriptor.h"
#include "MirvaloPlatform/FolderEntries.h"
#include "MirvaloPlatform/SystemError.h"
#include "MirvaloPlatform/TreeRemoval.h"
#include "MirvaloRuntime/BlockingPool.h"
#include "MirvaloRuntime/UUID.h"
#include "mirvalod/DaemonOpError.h"

namespace mirvalo::PlatformSlots {

namespace fs = std::filesystem;

namespace {

// Whether the entry at `folder` is usable; nothing when it does not exist.
std::optional<bool> usable(const fs::path& folder)
{
    struct stat seen {};
    // lstat sees a link as a link, so one standing at this name is unusable even if its target
    // would pass.
    if (::lstat(folder.c_str(), &seen) != 0) {
        if (errno == ENOENT) return std::nullopt;
        throw SystemError(errno, "no se pudo leer", folder);
    }
    // The mask covers the set-id and sticky bits too: 0700 passes, while 0750 and 01700 do not.
    return S_ISDIR(seen.st_mode) && seen.st_uid == ::geteuid() && (seen.st_mode & 07777) == 0700;
}

DaemonOpError unusable(const fs::path& folder)
{
    return DaemonOpError("la carpeta de versiones del daemon no es suya o no es privada (0700): " + folder.string());
}

} // namespace

fs::path folderFor(const fs::path& installedApp)
{
    // "/Applications/M.app" gives "/Applications/.mirvalod-M.app". Sharing the parent folder
    // matters because a rename cannot cross file systems.
    return installedApp.parent_path() / (".mirvalod-" + installedApp.filename().string());
}

fs::path ready(const fs::path& installedApp)
{
    const fs::path folder = folderFor(installedApp);
    if (const auto ok = usable(folder)) {
        if (!*ok) throw unusable(folder);
        return folder;
    }
    // If an entry appeared since the check, mkdir fails with EEXIST and this throws instead of
    // adopting it.
    if (::mkdir(folder.c_str(), 0700) != 0) throw SystemError(errno, "no se pudo crear la carpeta", folder);
    // The umask can take bits from mkdir's mode: with 0177 the folder would start as 0600.
    if (::chmod(folder.c_str(), 0700) != 0) throw SystemError(errno, "no se pudo dar el modo 0700 a", folder);
    if (usable(folder) != std::optional<bool>(true)) throw unusable(folder);
    return folder;
}

std::optional<fs::path> existing(const fs::path& installedApp)
{
    const fs::path folder = folderFor(installedApp);
    const auto ok = usable(folder);
    if (!ok) return std::nullopt;
    if (!*ok) throw unusable(folder);
    return folder;
}

void removeIfPresent(const fs::path& path)
{
    struct stat seen {};
    // Only ENOENT means there is nothing to do; after another lstat failure the removal is still
    // tried.
    if (::lstat(path.c_str(), &seen) != 0 && errno == ENOENT) return;
    removeTree(path);
}

void discardInBackground(const fs::path& folder, const char* slot)
{
    const fs::path discarded = folder / (std::string(discardedPrefix) + uuidString());
    // The rename frees the slot's name before this returns, however long the deletion takes. If it
    // fails, as when the slot is empty, nothing is discarded.
    if (std::rename((folder / slot).c_str(), discarded.c_str()) != 0) return;
    // The path is captured by value because the task may run after this function has returned.
    BlockingPool::shared().start([discarded] {
        try {
            removeTree(discarded);
        } catch (const std::exception&) {
            // Left for the next sweep.
        }
    });
}

void sweepDiscarded(const fs::path& folder)
{
    try {
        const FileDescriptor opened(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!opened) return;
        for (const std::string& name : folderEntryNames(opened.get(), "no se pudo leer", folder)) {
            // One a discard still removes is removed by both, which each tolerate.
            if (name.rfind(discardedPrefix, 0) == 0) removeIfPresent(folder / name);
        }
    } catch (const std::exception&) {
        // Left for the next sweep.
    }
}

} // namespace mirvalo::PlatformSlots
