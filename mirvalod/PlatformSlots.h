#pragma once

#include <filesystem>
#include <optional>

// The daemon's own folder beside the installed bundle, on its file system, where the platform
// operations keep what they must not leave to a caller: the verified copy of a staged bundle
// being swapped in ("incoming"), the bundle a swap replaced ("previous") and the one a rollback
// replaced ("failed"). "/opt/Mirvalo.app" has "/opt/.mirvalod-Mirvalo.app".
//
// It is used only while it is a real folder of the daemon's user with mode 0700, so that what
// lies in it was put there by the daemon.
namespace mirvalo::PlatformSlots {

inline constexpr const char* incoming = "incoming";
inline constexpr const char* previous = "previous";
inline constexpr const char* failed = "failed";
// A bundle that left "previous", removed in the background once the answer is on its way.
inline constexpr const char* discardedPrefix = "discarded-";

std::filesystem::path folderFor(const std::filesystem::path& installedApp);

// The folder, made with mode 0700 when missing. Throws DaemonOpError when what stands there is
// not such a folder, SystemError when it cannot be made.
std::filesystem::path ready(const std::filesystem::path& installedApp);

// The folder when it exists (checked as by `ready`), else nothing.
std::optional<std::filesystem::path> existing(const std::filesystem::path& installedApp);

// Removes `path` with what is below it, without following links; nothing there is no failure.
void removeIfPresent(const std::filesystem::path& path);

// Moves `slot` in `folder` aside under a name of its own and removes it on the pool for
// blocking calls, without waiting: the caller's answer does not wait for a whole bundle to go.
// Nothing there is no failure.
void discardInBackground(const std::filesystem::path& folder, const char* slot);

// Removes what a discard left when the daemon ended before it was done. Never fails.
void sweepDiscarded(const std::filesystem::path& folder);

} // namespace mirvalo::PlatformSlots
