#include "MirvaloPlatform/AtomicFile.h"

#include "MirvaloPlatform/FileIO.h"

namespace mirvalo::AtomicFile {

namespace {

// The bytes go to the fixed temporary sibling and are synced there; with `keepBackup` the
// target's content is then copied aside; last the sibling takes the target's place and the
// folder is synced.
void replaceThrough(std::string_view data, const std::filesystem::path& target, std::optional<mode_t> mode,
                    bool keepBackup)
{
    TemporarySibling temporary(target, TemporarySibling::Name::fixed, mode);
    temporary.write(data);
    temporary.sync();
    if (keepBackup) {
        std::error_code ignored;
        if (std::filesystem::exists(target, ignored)) {
            const std::filesystem::path backup = backupPath(target);
            std::filesystem::remove(backup, ignored);
            std::filesystem::copy_file(target, backup, ignored);
        }
    }
    temporary.commit();
    syncFolder(target.parent_path());
}

} // namespace

std::filesystem::path temporaryPath(const std::filesystem::path& target)
{
    return TemporarySibling::fixedPath(target);
}

std::filesystem::path backupPath(const std::filesystem::path& target)
{
    return target.parent_path() / (target.filename().string() + ".bak");
}

void write(std::string_view data, const std::filesystem::path& url)
{
    replaceThrough(data, url, std::nullopt, true);
}

void replace(std::string_view data, const std::filesystem::path& url, std::optional<mode_t> mode)
{
    replaceThrough(data, url, mode, false);
}

} // namespace mirvalo::AtomicFile
