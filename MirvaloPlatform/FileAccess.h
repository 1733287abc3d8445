#pragma once

#include <filesystem>
#include <sys/types.h>

// What this process may do with a file, judged as the kernel judges it, and who owns it.
namespace mirvalo::FileAccess {

// The user id that owns `path` (links followed). Throws SystemError ("no se pudieron leer los atributos de").
uid_t ownerOf(const std::filesystem::path& path);

// Whether this process may write into `path`, judged with its effective user and group ids (faccessat with
// AT_EACCESS), as an actual write would be.
bool writableByEffectiveIds(const std::filesystem::path& path);

// Whether `path` is a regular file (links followed) this process may execute, judged with its effective ids.
bool executableFile(const std::filesystem::path& path);

// This process's effective user id.
uid_t effectiveUserId();

} // namespace mirvalo::FileAccess
