#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "tests/support/TemporaryFolder.h"

namespace mirvalo::testsupport {

// Every entry of a tree by its path below the top: a file's content, a link's target, "<carpeta>" for a folder.
// Empty when the tree does not exist.
inline std::map<std::string, std::string> treeOf(const std::filesystem::path& folder)
{
    namespace fs = std::filesystem;
    std::map<std::string, std::string> entries;
    if (!fs::exists(folder)) return entries;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        const std::string name = entry.path().lexically_relative(folder).string();
        if (entry.is_symlink()) {
            entries[name] = "-> " + fs::read_symlink(entry.path()).string();
        } else {
            entries[name] = entry.is_regular_file() ? readFile(entry.path()) : "<carpeta>";
        }
    }
    return entries;
}

} // namespace mirvalo::testsupport
