#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace mirvalo {

// The names in the open folder `folder`, "." and ".." left out, read through a descriptor of
// its own so that `folder` keeps its place. Throws SystemError("<action> <shown>: ...").
std::vector<std::string> folderEntryNames(int folder, std::string_view action, const std::filesystem::path& shown);

} // namespace mirvalo
