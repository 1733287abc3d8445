/*
 * Copies a tree of regular files and folders, refusing any other kind of entry, and offers two
 * renames with special rules. copyTreeFollowingNoLink opens both top folders, then copyFolder and
 * copyEntry call each other down the tree and copyFile handles the files. Below the top, entries
 * are opened by name relative to their parent's descriptor, so swapping a parent folder for a link
 * meanwhile does not redirect the copy; full paths there serve error texts. An exception partway
 * leaves what was already created.
 */
#include "MirvaloPlatform/TreeCopy.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "MirvaloPlatform/FileDescriptor.h"
#include "MirvaloPlatform/FileIO.h"
#include "MirvaloPlatform/FolderEntries.h"
#include "MirvaloPlatform/SystemError.h"

namespace mirvalo {

namespace fs = std::filesystem;

namespace {

const char* const failedRead = "no se pudo leer";
const char* const failedWrite = "no se pudo escribir";

struct Copy {
    fs::path source;      // for texts
    fs::path destination; // for texts
    // ANDed with each source mode, so it can only take bits away: 0777 turns 04755 into 0755.
    mode_t keptModeBits;
};

// Moves every byte of `in` to `out`: in the kernel where it can, by reading and writing where
// the two file systems do not allow it.
void copyContents(int in, int out, const fs::path& shownSource, const fs::path& shownDestination)
{
    bool inKernel = true;
    std::vector<char> buffer;
    for (;;) {
        if (inKernel) {
            // With null offsets the kernel advances both descriptors' own positions, so the read
            // and write route below carries on exactly where this one stopped. A call may move
            // less than the 1 GiB asked for; only 0 means the end of the input.
            const ssize_t moved = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
            if (moved > 0) continue;
            if (moved == 0) return;
            if (errno == EINTR) continue;
            // These errors say that this pair of files cannot be copied in the kernel, and the
            // switch holds for the rest of the file. Others, such as ENOSPC, would hit plain
            // writes too and are reported.
            if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
                throw SystemError(errno, failedWrite, shownDestination);
            inKernel = false;
            buffer.resize(1 << 20);
        }
        const ssize_t got = ::read(in, buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR) continue;
            throw SystemError(errno, failedRead, shownSource);
        }
        if (got == 0) return;
        writeAll(out, std::string_view(buffer.data(), static_cast<std::size_t>(got)), shownDestination);
    }
}

void copyFile(int sourceFolder, int destinationFolder, const std::string& name, const std::string& relative,
              const Copy& copy)
{
    const fs::path shownSource = copy.source / relative;
    const fs::path shownDestination = copy.destination / relative;
    // The entry may have changed since copyEntry looked at it. O_NOFOLLOW turns a link into ELOOP,
    // and O_NONBLOCK keeps the open of a FIFO from waiting for a writer, so that the fstat below
    // can reject it.
    const FileDescriptor in(
        ::openat(sourceFolder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!in) {
        if (errno == ELOOP) throw NotRegularEntryError(relative);
        throw SystemError(errno, failedRead, shownSource);
    }
    struct stat opened {};
    if (::fstat(in.get(), &opened) != 0) throw SystemError(errno, failedRead, shownSource);
    if (!S_ISREG(opened.st_mode)) throw NotRegularEntryError(relative);
    // O_EXCL makes an existing entry an error instead of overwriting it, and 0600 keeps other
    // users out while the contents are incomplete.
    const FileDescriptor out(
        ::openat(destinationFolder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out) throw SystemError(errno, failedWrite, shownDestination);
    copyContents(in.get(), out.get(), shownSource, shownDestination);
    // Unlike the mode given to openat, this one is not narrowed by the umask.
    if (::fchmod(out.get(), opened.st_mode & copy.keptModeBits) != 0)
        throw SystemError(errno, failedWrite, shownDestination);
}

void copyFolder(int sourceFolder, int destinationFolder, const std::string& relative, const Copy& copy);

void copyEntry(int sourceFolder, int destinationFolder, const std::string& name, const std::string& relative,
               const Copy& copy)
{
    struct stat seen {};
    if (::fstatat(sourceFolder, name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0)
        throw SystemError(errno, failedRead, copy.source / relative);
    if (S_ISREG(seen.st_mode)) return copyFile(sourceFolder, destinationFolder, name, relative, copy);
    if (!S_ISDIR(seen.st_mode)) throw NotRegularEntryError(relative);
    const FileDescriptor source(
        ::openat(sourceFolder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
    if (!source) {
        if (errno == ELOOP || errno == ENOTDIR) throw NotRegularEntryError(relative);
        throw SystemError(errno, failedRead, copy.source / relative);
    }
    struct stat opened {};
    if (::fstat(source.get(), &opened) != 0) throw SystemError(errno, failedRead, copy.source / relative);
    // 0700 whatever the source has: a folder of mode 0555 could not be filled if it got that mode
    // now. The final mode follows after the recursion.
    if (::mkdirat(destinationFolder, name.c_str(), 0700) != 0)
        throw SystemError(errno, failedWrite, copy.destination / relative);
    const FileDescriptor destination(
        ::openat(destinationFolder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!destination) throw SystemError(errno, failedWrite, copy.destination / relative);
    copyFolder(source.get(), destination.get(), relative, copy);
    if (::fchmod(destination.get(), opened.st_mode & copy.keptModeBits) != 0)
        throw SystemError(errno, failedWrite, copy.destination / relative);
}

// `relative` is empty only for the top folder, whose entries get no leading slash: "a" at the top,
// then "a/b" inside it. Each level of nesting keeps its two folder descriptors open until it
// returns.
void copyFolder(int sourceFolder, int destinationFolder, const std::string& relative, const Copy& copy)
{
    const fs::path shown = relative.empty() ? copy.source : copy.source / relative;
    for (const std::string& name : folderEntryNames(sourceFolder, failedRead, shown))
        copyEntry(sourceFolder, destinationFolder, name, relative.empty() ? name : relative + "/" + name, copy);
}

} // namespace

// The base is initialised first, so the text is built before the member takes the string by move.
NotRegularEntryError::NotRegularEntryError(std::string relativePath)
    : Error("no es un archivo regular: " + relativePath), relativePath_(std::move(relativePath))
{}

void copyTreeFollowingNoLink(const fs::path& source, const fs::path& destination, mode_t keptModeBits)
{
    const Copy copy{source, destination, keptModeBits};
    const FileDescriptor top(::open(source.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
    if (!top) {
        if (errno == ELOOP || errno == ENOTDIR) throw NotRegularEntryError(source.filename().string());
        throw SystemError(errno, failedRead, source);
    }
    struct stat opened {};
    if (::fstat(top.get(), &opened) != 0) throw SystemError(errno, failedRead, source);
    // Fails when the destination exists, so a copy is never merged into an earlier folder.
    if (::mkdir(destination.c_str(), 0700) != 0) throw SystemError(errno, failedWrite, destination);
    const FileDescriptor made(::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!made) throw SystemError(errno, failedWrite, destination);
    copyFolder(top.get(), made.get(), "", copy);
    if (::fchmod(made.get(), opened.st_mode & keptModeBits) != 0) throw SystemError(errno, failedWrite, destination);
}

// Swaps the two names in one atomic step, so neither is missing at any moment; both must exist.
// Returns 0 or the errno.
int exchangeEntries(const fs::path& first, const fs::path& second)
{
    if (::renameat2(AT_FDCWD, first.c_str(), AT_FDCWD, second.c_str(), RENAME_EXCHANGE) == 0) return 0;
    return errno;
}

// The kernel checks and renames in one step, so an entry that appears at `to` just before gives
// EEXIST and is kept. Across file systems it returns EXDEV and copies nothing.
int moveWithoutReplacing(const fs::path& from, const fs::path& to)
{
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    return errno;
}

} // namespace mirvalo
