#pragma once

#include <filesystem>

#include "MirvaloPlatform/FileLock.h"

// The one meeting point of the platform applier and the agent: "run/applier.lock" under the data root. The
// applier holds an exclusive flock(2) on it while it works on "platform"; whoever else touches "platform" tries
// the same lock without waiting and leaves "platform" alone when it is held. The file is made with mode 0644
// when absent and stays.
namespace mirvalo::ApplierLock {

inline constexpr const char* relativePath = "run/applier.lock";
inline constexpr mode_t fileMode = 0644;

// Tries the lock once, without waiting.
inline ExclusiveFileLock tryAcquire(const std::filesystem::path& root)
{
    return ExclusiveFileLock::tryAcquire(root / relativePath, fileMode);
}

} // namespace mirvalo::ApplierLock
