/*
 * Prepares the data root on disk and clears leftovers of unfinished writes from it. Construction
 * fixes the absolute root and creates the standard folders, so the clean-up walks a tree that
 * already exists.
 */
#include "mirvalo_agentd/RootLayout.h"

#include "MirvaloPlatform/Folders.h"

#include <algorithm>
#include <cctype>

namespace mirvalo {

namespace {

std::filesystem::path absoluteRoot(std::string_view root)
{
    if (root.empty()) return std::filesystem::current_path();
    return std::filesystem::absolute(std::filesystem::path(root));
}

// ".<name>.tmp", or ".<name>.tmp-" and the six letters or digits a unique temporary name ends with.
bool isInterruptedWrite(const std::string& name)
{
    std::string_view rest(name);
    // For ".a.tmp-Ab12Cd" the seventh character from the end is "-" and six alphanumerics follow,
    // so ".a.tmp" remains and matches. The size check below refuses "..tmp", which has no name
    // between the dots.
    if (rest.size() > 7 && rest[rest.size() - 7] == '-'
        && std::all_of(rest.end() - 6, rest.end(), [](unsigned char c) { return std::isalnum(c) != 0; }))
        rest.remove_suffix(7);
    return rest.size() > 5 && rest.front() == '.' && rest.ends_with(".tmp");
}

} // namespace

RootLayout::RootLayout(std::string_view root) : rootURL_(absoluteRoot(root))
{
    for (std::string_view folder : standardFolders) Folders::create(rootURL_ / folder, 0700);
}

std::vector<std::filesystem::path> RootLayout::removeInterruptedWrites() const
{
    namespace fs = std::filesystem;
    std::vector<fs::path> removed;
    std::error_code error;
    // An error in opening or advancing the walk ends it without throwing; the files removed so far
    // are still returned.
    for (auto it = fs::recursive_directory_iterator(rootURL_, fs::directory_options::skip_permission_denied, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        // Only a top-level "services" is skipped; a folder of that name deeper down is walked.
        if (it.depth() == 0 && it->path().filename() == "services") {
            it.disable_recursion_pending();
            continue;
        }
        std::error_code ignored;
        if (!it->is_regular_file(ignored) || !isInterruptedWrite(it->path().filename().string())) continue;
        if (fs::remove(it->path(), ignored)) removed.push_back(it->path());
    }
    return removed;
}

} // namespace mirvalo
