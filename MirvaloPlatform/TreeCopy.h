#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

#include "MirvaloProtocol/Error.h"

namespace mirvalo {

// An entry of a tree to copy that is neither a regular file nor a real folder: a link, a
// FIFO, a device, a socket. `relativePath` is its path below the tree's top ("a/b").
class NotRegularEntryError : public Error {
public:
    explicit NotRegularEntryError(std::string relativePath);
    const std::string& relativePath() const noexcept { return relativePath_; }

private:
    std::string relativePath_;
};

// Copies the tree at `source` to `destination`, which must not exist yet and whose parent must.
// Nothing is followed: every folder is opened by its descriptor from its parent's, refusing a
// link in its place (O_NOFOLLOW|O_DIRECTORY), and every file is read through one descriptor
// that must be a regular file (opened without blocking, so a FIFO put in its place cannot hold
// the copy); anything else, `source` itself included, fails with NotRegularEntryError. What is
// copied is what was read, so a later change of the source reaches no copy.
//
// The copy belongs to the calling process; each entry takes its source's permission bits
// masked by `keptModeBits` (0755: no set-id, sticky, group or other write). Works across file
// systems. Other failures throw SystemError; the partial copy is left for the caller to remove.
void copyTreeFollowingNoLink(const std::filesystem::path& source, const std::filesystem::path& destination,
                             mode_t keptModeBits = 0755);

// Exchanges the two entries atomically (renameat2 with RENAME_EXCHANGE): each name then names
// what the other did. Both must exist on one file system. 0, or the errno of the refusal.
int exchangeEntries(const std::filesystem::path& first, const std::filesystem::path& second);

// Renames `from` to `to` only when nothing, not even a dangling link, stands at `to` (renameat2 with
// RENAME_NOREPLACE); a link at `from` moves as the link. 0, or the errno of the refusal (EEXIST: `to` exists).
int moveWithoutReplacing(const std::filesystem::path& from, const std::filesystem::path& to);

} // namespace mirvalo
