#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirvalo {

// The names in the open folder `folder`, "." and ".." left out, read through a descriptor of
// its own so that `folder` keeps its place. Throws SystemError("<action> <shown>: ...").
std::vector<std::string> folderEntryNames(int folder, std::string_view action, const std::filesystem::path& shown);

// An entry of a folder with its own last modification (a link's own time, never its target's); none when the
// time cannot be read.
struct TimedFolderEntry {
    std::string name;
    std::optional<std::chrono::system_clock::time_point> modified;
};

// The entries of the folder `folder`, hidden ones included, in the order the system lists them. A link in the
// folder's own place is not followed: it fails like a missing folder. Throws SystemError("no se pudo listar
// <folder>: ...").
std::vector<TimedFolderEntry> timedFolderEntries(const std::filesystem::path& folder);

} // namespace mirvalo
