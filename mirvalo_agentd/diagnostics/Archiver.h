#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "MirvaloProtocol/Error.h"

namespace mirvalo {

// An archive program that ended with a status other than 0. Its domain is "diag", its code the status;
// described as "zip falló (diag 12)" or "unzip falló (diag 9)". The programs' own messages are discarded.
class ArchiveError : public Error {
public:
    enum class Program { zip, unzip };

    static constexpr std::string_view domain = "diag";

    ArchiveError(Program program, int status);

    Program program() const noexcept { return program_; }
    int status() const noexcept { return status_; }

private:
    Program program_;
    int status_;
};

// Zip archives, packed and unpacked by the system's zip and unzip programs; this code never reads or writes
// the format itself. Both operations block until the program ends, without a time limit: run them on the pool
// for blocking calls. Nothing is shared between calls.
//
// The programs run with standard input from the null device, standard output and error on the null device, in
// a session of their own without a controlling terminal, and with the agent's environment less ZIPOPT, ZIP,
// UNZIP and UNZIPOPT, so that nothing can make them ask a question or change their flags: an archive that wants
// a password, or an entry that is already there, ends the run instead of waiting for an answer.
namespace Archiver {

// Where the programs are; tests put others in their place.
struct Programs {
    std::string zip = "/usr/bin/zip";
    std::string unzip = "/usr/bin/unzip";
};

// Packs the content of `directory`, recursively, into a new archive at `archive` (made absolute): the entries
// are the folder's files and subfolders relative to it, without its own name, and links are stored as links,
// never followed ("zip -r -q -y <archive> ." run inside the folder). The archive is made in a fresh temporary
// folder beside `archive`, given mode 0600 and renamed over it: the path holds the earlier file or the whole new
// archive, never a part of one nor a mix of both. On failure nothing new is left and an earlier file stays.
// Throws SystemError (the temporary folder, the start of the program, the rename) or ArchiveError.
void zip(const std::filesystem::path& directory, const std::filesystem::path& archive, const Programs& programs = {});

// Unpacks `archive` into `destination`, made first with its missing parents (an existing folder is fine),
// without overwriting any file that is already there ("unzip -q -n <archive> -d <destination>"). On failure
// whatever the program unpacked stays: the caller cleans up its own folder. Throws SystemError (the folder, the
// start of the program) or ArchiveError.
void extract(
    const std::filesystem::path& archive, const std::filesystem::path& destination, const Programs& programs = {});

// The names of the archive's entries exactly as stored ("unzip -Z1 <archive>"), one per line of the
// listing: a name that holds a line break comes out as several. The listing goes through a temporary
// file beside `archive`, removed before this returns. Throws SystemError (the listing file, the start of
// the program) or ArchiveError.
std::vector<std::string> entryNames(const std::filesystem::path& archive, const Programs& programs = {});

} // namespace Archiver
} // namespace mirvalo
