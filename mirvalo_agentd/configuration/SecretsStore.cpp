/*
 * Turns a secret's name into a path through fileURL and leaves the rest to the file system. No
 * list of secrets is held in memory, so each call works on what the folder holds at that moment.
 * The constructor makes the folder first, because set writes into it.
 */
#include "mirvalo_agentd/configuration/SecretsStore.h"

#include "MirvaloPlatform/AtomicFile.h"
#include "MirvaloPlatform/FileIO.h"
#include "MirvaloPlatform/SystemError.h"
#include "MirvaloPlatform/Folders.h"

#include <algorithm>
#include <cerrno>
#include <string>
#include <unistd.h>

namespace mirvalo {

FileSecretsStore::FileSecretsStore(std::filesystem::path directory) : directory_(std::move(directory))
{
    Folders::create(directory_, 0700);
}

std::filesystem::path FileSecretsStore::fileURL(std::string_view name) const
{
    std::string fileName(name);
    // Without this a name such as a/b would point into a subfolder; it becomes the file a_b.
    std::replace(fileName.begin(), fileName.end(), '/', '_');
    return directory_ / fileName;
}

void FileSecretsStore::set(std::string_view name, std::span<const std::uint8_t> value)
{
    AtomicFile::replace(std::string_view(reinterpret_cast<const char*>(value.data()), value.size()), fileURL(name), 0600);
}

std::vector<std::uint8_t> FileSecretsStore::get(std::string_view name) const
{
    const std::string bytes = readWholeFile(fileURL(name));
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

bool FileSecretsStore::exists(std::string_view name) const
{
    // With an error_code the lookup does not throw.
    std::error_code ignored;
    return std::filesystem::exists(fileURL(name), ignored);
}

void FileSecretsStore::remove(std::string_view name)
{
    const std::filesystem::path file = fileURL(name);
    if (::unlink(file.c_str()) != 0) throw SystemError(errno, "no se pudo borrar", file);
}

} // namespace mirvalo
