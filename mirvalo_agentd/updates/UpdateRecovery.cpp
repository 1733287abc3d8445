#include "mirvalo_agentd/updates/UpdateRecovery.h"

#include <chrono>
#include <cmath>
#include <csignal>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "MirvaloPlatform/FileIO.h"
#include "MirvaloPlatform/FolderEntries.h"
#include "MirvaloPlatform/ProcessHandle.h"
#include "MirvaloPlatform/ProcessImage.h"
#include "MirvaloPlatform/TreeCopy.h"
#include "MirvaloPlatform/TreeRemoval.h"
#include "MirvaloProtocol/MirvaloJSON.h"
#include "mirvalo_agentd/supervision/PidRegistry.h"
#include "mirvalo_agentd/updates/ApplierLock.h"
#include "mirvalo_agentd/updates/ServiceUpdater.h"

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

// The migration hook an update recorded in its staging folder: the service, the hook's pid and its program.
struct HookRecord {
    std::string serviceId;
    pid_t pid = 0;
    fs::path executable;
};

std::optional<HookRecord> hookRecord(const fs::path& file)
{
    try {
        const JSONValue record = MirvaloJSON::decode(readWholeFile(file));
        const JSONValue* id = record.find("serviceId");
        const JSONValue* pid = record.find("pid");
        const JSONValue* executable = record.find("executable");
        if (!id || !pid || !executable || !id->stringValue() || !executable->stringValue()) return std::nullopt;
        const std::optional<double> number = pid->numberValue();
        if (!number || *number < 1 || *number > 4194304 || std::trunc(*number) != *number) return std::nullopt;
        return HookRecord{*id->stringValue(), static_cast<pid_t>(*number), *executable->stringValue()};
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// A migration hook that a killed agent left running would go on changing the service's configuration while the
// sweep below removes its update and the start-up restores and starts the service. It is ended first, with its
// whole process group (a hook's children included), as an orphaned service is: SIGTERM, up to the same grace,
// then SIGKILL. Only a process that still runs the recorded program is touched, checked and signalled through a
// pidfd, and its group only while it is known to live or to have left members behind.
void endLeftMigrationHooks(const fs::path& root, const Logger& logger)
{
    const auto entries = listed(root / "staging");
    if (!entries) return;
    for (const TimedFolderEntry& entry : *entries) {
        const std::optional<HookRecord> record =
            hookRecord(root / "staging" / entry.name / ServiceUpdater::hookRecordName);
        if (!record) continue;
        std::optional<ProcessHandle> hook = ProcessHandle::open(record->pid);
        if (!hook || hook->hasEnded()) continue;
        std::error_code error;
        const fs::path expected = fs::weakly_canonical(record->executable, error);
        const std::optional<fs::path> image = ProcessImage::executablePath(*hook);
        if (error || !image || *image != expected) continue;
        logger.warning("hook de migración huérfano terminado: " + record->serviceId + " (pid " +
            std::to_string(record->pid) + ")");
        hook->signalGroup(SIGTERM);
        hook->waitForEnd(std::chrono::duration_cast<std::chrono::milliseconds>(PidRegistry::termGrace));
        hook->signalGroup(SIGKILL);
        hook->waitForEnd(std::chrono::duration_cast<std::chrono::milliseconds>(PidRegistry::termGrace));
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
    endLeftMigrationHooks(root, logger);
    sweepStaging(root, logger);
    restoreParkedBundles(root, logger);
    repairPlatform(root, logger);
}

} // namespace mirvalo::UpdateRecovery
