#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <sys/types.h>

namespace mirvalo::AtomicFile {

// The temporary sibling a write goes through: a dot, the target's name, ".tmp".
std::filesystem::path temporaryPath(const std::filesystem::path& target);
// The copy of the previous content: the target's name plus ".bak".
std::filesystem::path backupPath(const std::filesystem::path& target);

// Replaces the content of `url` so that a reader sees the old or the new content, never a
// part: the bytes go to the temporary sibling, which is synced and then renamed over the
// target; the folder is synced after the rename. When the target exists, its content is
// first copied to the backup (a failure there is ignored). The folder must exist. Fails with
// SystemError: when the temporary file cannot be written (the target and the backup are then
// untouched) or when the rename fails (the target keeps its content); either way the temporary
// file is removed.
void write(std::string_view data, const std::filesystem::path& url);

// The same replacement without a backup. With `mode` the temporary file is made with exactly
// that mode before any byte reaches it, so the content is never readable more widely;
// without it the file gets the process's default creation mode.
void replace(std::string_view data, const std::filesystem::path& url, std::optional<mode_t> mode = std::nullopt);

} // namespace mirvalo::AtomicFile
