/*
 * Loads a bundle's manifest through one descriptor that is checked before its content is read, and
 * tells whether a path can be run. What goes wrong in reading or decoding reaches the caller of
 * readManifest as text in the variant.
 */
#include "MirvaloPlatform/BundleFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>

#include <fmt/format.h>

#include "MirvaloPlatform/FileDescriptor.h"
#include "MirvaloPlatform/FileIO.h"
#include "MirvaloPlatform/SystemError.h"
#include "MirvaloProtocol/MirvaloJSON.h"

namespace fs = std::filesystem;

namespace mirvalo::BundleFiles {

namespace {

std::string readManifestBytes(const fs::path& file)
{
    // With O_NONBLOCK a pipe that has no writer opens at once; fstat then judges this same open
    // object, so a later change of the path does not matter.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) throw SystemError(errno, "no se pudo leer", file);
    FileDescriptor owner(fd);
    struct stat attributes {};
    if (::fstat(fd, &attributes) != 0) throw SystemError(errno, "no se pudo leer", file);
    if (!S_ISREG(attributes.st_mode)) throw Error(fmt::format("{} no es un archivo regular", file.string()));
    return readWholeFile(fd, file);
}

} // namespace

std::variant<ServiceManifest, std::string> readManifest(const fs::path& bundle)
{
    try {
        return ServiceManifest::decode(MirvaloJSON::parse(readManifestBytes(bundle / manifestFileName)));
    } catch (const DecodingError& error) {
        return error.describeWithPath();
    } catch (const std::exception& error) {
        return std::string(error.what());
    }
}

bool isExecutableFile(const fs::path& path)
{
    // The type is checked too because access with X_OK also succeeds for a folder that may be
    // searched.
    struct stat attributes {};
    if (::stat(path.c_str(), &attributes) != 0 || !S_ISREG(attributes.st_mode)) return false;
    return ::access(path.c_str(), X_OK) == 0;
}

} // namespace mirvalo::BundleFiles
