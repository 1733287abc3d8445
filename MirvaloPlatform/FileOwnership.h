#pragma once

#include <cstdint>
#include <filesystem>

// Who owns a file and whether this process may write into a folder: what decides whether the user's own rights
// suffice to remove an installed application.
namespace mirvalo::FileOwnership {

// The owner's uid of `path` itself (a link is not followed). Fails with SystemError when its attributes cannot be
// read.
std::uint32_t ownerOf(const std::filesystem::path& path);

// This process's effective uid.
std::uint32_t effectiveUserId();

// Whether this process, with its effective ids, may write into `folder` (faccessat with AT_EACCESS).
bool writableByEffectiveIds(const std::filesystem::path& folder);

} // namespace mirvalo::FileOwnership
