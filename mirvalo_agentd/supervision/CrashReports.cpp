/*
 * Finds recent crash reports by name, keeps copies of them under "run/crash-reports", and copies
 * the kept ones on to another folder when asked. Both paths open a file with openRegular and pass
 * the descriptor to copyOpened, so the file that was checked is the one that is read, even if its
 * name is replaced meanwhile. A copy that fails does not stop the others.
 */
#include "mirvalo_agentd/supervision/CrashReports.h"

#include "MirvaloPlatform/FileDescriptor.h"
#include "MirvaloPlatform/FileIO.h"

#include <chrono>
#include <cstdlib>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>

namespace mirvalo::CrashReports {

namespace fs = std::filesystem;

namespace {

// The file at `path` when it is a regular one, opened without following a link (and without
// waiting on a pipe); an invalid descriptor otherwise. `status` receives what it is.
FileDescriptor openRegular(const fs::path& path, struct stat& status)
{
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    // fstat asks about the open file, not the path. Returning an empty descriptor closes whatever
    // was opened.
    if (!file || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) return {};
    return file;
}

// Copies an open file to a new file `to`, mode 0600; nothing already at `to`, a link included,
// is touched. False when the copy could not be made.
bool copyOpened(int from, const fs::path& source, const fs::path& to) noexcept
{
    try {
        const std::string bytes = readWholeFile(from, source);
        // O_EXCL makes the open fail when the name is taken, and the function then returns false
        // without writing.
        const FileDescriptor copy(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!copy) return false;
        writeAll(copy.get(), bytes, to);
        return true;
    } catch (const std::exception&) {
        std::error_code ignored;
        fs::remove(to, ignored);
        return false;
    }
}

} // namespace

std::vector<std::string> recent(std::string_view matching, const fs::path& root)
{
    std::optional<fs::path> folder;
    // Without the variable there is no reports folder, and the overload below returns an empty
    // list.
    if (const char* named = std::getenv("MIRVALO_CRASH_REPORTS_DIR")) folder = fs::path(named);
    return recent(matching, root, folder);
}

std::vector<std::string> recent(
    std::string_view matching, const fs::path& root, const std::optional<fs::path>& reportsFolder)
{
    std::vector<std::string> names;
    if (!reportsFolder) return names;
    std::error_code error;
    fs::directory_iterator listing(*reportsFolder, error);
    if (error) return names;
    const auto cutoff = std::chrono::system_clock::now() - recentWindow;
    const fs::path copies = root / "run" / "crash-reports";
    fs::create_directories(copies, error);
    for (; listing != fs::directory_iterator(); listing.increment(error)) {
        if (error) break;
        const fs::path& path = listing->path();
        const std::string name = path.filename().string();
        // An empty `matching` is found in every name, so it selects by age alone.
        if (name.find(matching) == std::string::npos) continue;
        struct stat status {};
        const FileDescriptor report = openRegular(path, status);
        if (!report) continue;
        const auto modified = std::chrono::system_clock::time_point(
            std::chrono::seconds(status.st_mtim.tv_sec) + std::chrono::nanoseconds(status.st_mtim.tv_nsec));
        // A report modified exactly at the cutoff is already too old.
        if (modified <= cutoff) continue;
        (void)copyOpened(report.get(), path, copies / name);
        // The name is listed whether or not the copy was made: on a later call the earlier copy
        // still holds the name, yet the report counts as recent.
        names.push_back(name);
    }
    return names;
}

void copyKept(const fs::path& root, const fs::path& destination)
{
    std::error_code error;
    fs::directory_iterator listing(root / "run" / "crash-reports", error);
    // With no kept folder this returns before the destination is created.
    if (error) return;
    fs::create_directories(destination, error);
    if (error) return;
    for (; listing != fs::directory_iterator(); listing.increment(error)) {
        if (error) break;
        struct stat status {};
        const FileDescriptor copy = openRegular(listing->path(), status);
        // Links and folders give an invalid descriptor and are passed over.
        if (copy) (void)copyOpened(copy.get(), listing->path(), destination / listing->path().filename());
    }
}

} // namespace mirvalo::CrashReports
