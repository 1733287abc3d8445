#pragma once

#include <filesystem>

namespace mirvalo {

// Removes `path` and everything below it without ever following a link: each folder is opened by
// its descriptor, from its parent's, refusing a link in its place (O_NOFOLLOW|O_DIRECTORY), and
// each entry is removed relative to the folder that holds it. A link anywhere in the tree, `path`
// itself included, is removed as a link and what it points to stays, so a privileged caller never
// removes outside the tree, whatever its owner put there. Only the folders that lead to `path` are
// looked up by name.
//
// Throws SystemError ("no se pudo borrar <path>: ...") for the first entry that cannot be removed;
// what was removed before stays removed. An entry that vanishes meanwhile is taken as removed,
// except `path` itself.
//
// With `FolderAccess::ownerFirst` each real folder is first given read, write and search for its
// owner (the change is made on the folder itself, never through a link), so that a tree an
// unpacked archive made unreadable or unwritable still goes.
enum class FolderAccess { asFound, ownerFirst };
void removeTree(const std::filesystem::path& path, FolderAccess access = FolderAccess::asFound);

} // namespace mirvalo
