#include "mirvalo_agentd/updates/UpdateRecovery.h"

#include <chrono>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "MirvaloPlatform/FolderEntries.h"
#include "MirvaloPlatform/TreeCopy.h"
#include "MirvaloPlatform/TreeRemoval.h"
#include "mirvalo_agentd/updates/ApplierLock.h"

namespace mirvalo::UpdateRecovery {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view bundleSuffix = ".mirvaloservice";
constexpr std::string_view platformStagingPrefix = "staged-";
// A platform staging folder this old has no applier behind it any more; exactly this old still may.
constexpr std::chrono::seconds staleStagingAge{600};

// The folder's entries, or nothing when it cannot be listed (missing, not a folder, a link in its place).
std::optional<std::vector<TimedFolderEntry>> listed(const fs::path& folder)
{
    try {
        return timedFolderEntries(folder);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// A removal that fails leaves the entry for the next start.
void removeQuietly(const fs::path& path)
{
    try {
        removeTree(path, FolderAccess::ownerFirst);
    } catch (const std::exception&) {
    }
}

void sweepStaging(const fs::path& root, const Logger& logger)
{
    const auto entries = listed(root / "staging");
    if (!entries || entries->empty()) return;
    for (const TimedFolderEntry& entry : *entries) removeQuietly(root / "staging" / entry.name);
    logger.warning("staging huérfano barrido (" + std::to_string(entries->size()) + " entradas)");
}

void restoreParkedBundles(const fs::path& root, const Logger& logger)
{
    const auto entries = listed(root / "previous");
    if (!entries) return;
    for (const TimedFolderEntry& entry : *entries) {
        if (!entry.name.ends_with(bundleSuffix)) continue;
        // Something under that name in "services", a dangling link included, keeps both where they are.
        if (moveWithoutReplacing(root / "previous" / entry.name, root / "services" / entry.name) == 0)
            logger.warning("swap interrumpido recuperado: " + entry.name + " restaurado desde previous/");
    }
}

void repairPlatform(const fs::path& root, const Logger& logger)
{
    ExclusiveFileLock lock = ApplierLock::tryAcquire(root);
    switch (lock.outcome()) {
    case ExclusiveFileLock::Outcome::unavailable:
        return;
    case ExclusiveFileLock::Outcome::heldElsewhere:
        logger.info("applier activo — recuperación de plataforma diferida a él");
        return;
    case ExclusiveFileLock::Outcome::held:
        break;
    }

    const fs::path platform = root / "platform";
    if (moveWithoutReplacing(platform / "previous", platform / "current") == 0)
        logger.warning("swap de plataforma interrumpido: current restaurado desde previous");

    if (const auto entries = listed(platform)) {
        const auto now = std::chrono::system_clock::now();
        for (const TimedFolderEntry& entry : *entries) {
            if (!entry.name.starts_with(platformStagingPrefix)) continue;
            // A time that cannot be read counts as infinitely old.
            if (!entry.modified || now - *entry.modified > staleStagingAge) {
                removeQuietly(platform / entry.name);
                logger.warning("staged de plataforma huérfano barrido: " + entry.name);
            } else {
                logger.info("staged de plataforma reciente — barrido diferido: " + entry.name);
            }
        }
    }
    lock.release();
}

} // namespace

void run(const fs::path& root, const Logger& logger)
{
    sweepStaging(root, logger);
    restoreParkedBundles(root, logger);
    repairPlatform(root, logger);
}

} // namespace mirvalo::UpdateRecovery
