#include "mirvalo_agentd/RootLayout.h"

#include "MirvaloPlatform/Folders.h"

namespace mirvalo {

namespace {

std::filesystem::path absoluteRoot(std::string_view root)
{
    if (root.empty()) return std::filesystem::current_path();
    return std::filesystem::absolute(std::filesystem::path(root));
}

} // namespace

RootLayout::RootLayout(std::string_view root) : rootURL_(absoluteRoot(root))
{
    for (std::string_view folder : standardFolders) Folders::create(rootURL_ / folder, 0700);
}

} // namespace mirvalo
