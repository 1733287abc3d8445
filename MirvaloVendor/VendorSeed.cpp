/*
 * Finds the seed allowlist and installs it under a data root. resolveSeedURL lets the environment
 * variable win over the application bundle; seedIfAbsent takes a seed path and completes a
 * temporary copy before giving it the final name. Its order is check, copy, set mode and times,
 * sync, link, so a failure before the link leaves nothing at the target.
 */
#include "MirvaloVendor/VendorSeed.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include "MirvaloPlatform/ApplicationPaths.h"
#include "MirvaloPlatform/FileDescriptor.h"
#include "MirvaloPlatform/FileIO.h"
#include "MirvaloPlatform/SystemError.h"

namespace mirvalo::VendorSeed {

namespace fs = std::filesystem;

namespace {

// Copies from the descriptor's current position to end of file, at most 65,536 bytes (1 << 16) a
// read; a read may return less, so only the bytes got are written.
void copyContents(int from, const TemporarySibling& to, const fs::path& seed)
{
    char buffer[1 << 16];
    for (;;) {
        const ssize_t got = ::read(from, buffer, sizeof buffer);
        if (got < 0) {
            // A signal interrupted the read before any byte came, so it is tried again.
            if (errno == EINTR) continue;
            throw SystemError(errno, "no se pudo leer", seed);
        }
        if (got == 0) return;
        to.write(std::string_view(buffer, static_cast<std::size_t>(got)));
    }
}

} // namespace

std::optional<fs::path> resolveSeedURL(const Environment& environment, const std::optional<fs::path>& executable)
{
    if (const auto named = environment.find("MIRVALO_VENDOR_SEED"); named != environment.end()) {
        if (named->second.empty()) return std::nullopt;
        std::error_code ignored;
        return fs::absolute(named->second, ignored);
    }
    if (!executable) return std::nullopt;
    return bundledSeedURL(*executable);
}

std::optional<fs::path> bundledSeedURL(const fs::path& executable)
{
    if (const auto bundle = ApplicationPaths::bundleContaining(executable)) return bundle->contents / bundledSeedPath;
    return std::nullopt;
}

bool seedIfAbsent(const fs::path& root, const fs::path& seed)
{
    const fs::path target = root / allowlistPath;
    struct stat info {};
    // Anything at the target, even a dangling link, is an allowlist we never replace.
    if (::lstat(target.c_str(), &info) == 0) return false;
    // A missing seed is no error. Testing it before the folder is made leaves the root untouched
    // when there is nothing to copy.
    if (::stat(seed.c_str(), &info) != 0) return false;

    const fs::path folder = target.parent_path();
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) throw SystemError(error.value(), "no se pudo crear la carpeta", folder);

    const FileDescriptor source(::open(seed.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (source.get() < 0) throw SystemError(errno, "no se pudo leer", seed);
    struct stat seedInfo {};
    if (::fstat(source.get(), &seedInfo) != 0) throw SystemError(errno, "no se pudo leer", seed);

    // The copy is never committed by a rename: it only lends its content to the new name below,
    // and goes when it goes out of scope.
    const TemporarySibling copy = [&] {
        try {
            return TemporarySibling(target, TemporarySibling::Name::unique);
        } catch (const SystemError& error) {
            throw SystemError(error.code(), "no se pudo crear un archivo temporal en", folder);
        }
    }();

    copyContents(source.get(), copy, seed);
    // Set after the writing, which would otherwise move the modification time. The mask drops the
    // file type bits: a mode of 0100644 gives 0644.
    const struct timespec times[2] = {seedInfo.st_atim, seedInfo.st_mtim};
    if (::fchmod(copy.fd(), seedInfo.st_mode & 07777) != 0 || ::futimens(copy.fd(), times) != 0)
        throw SystemError(errno, "no se pudo escribir", copy.path());
    copy.sync();

    // link(2) never replaces: an allowlist that appeared meanwhile makes this fail with EEXIST.
    if (::link(copy.path().c_str(), target.c_str()) != 0) throw SystemError(errno, "no se pudo sembrar", target);
    // The new name is an entry of the folder, so the folder is synced apart from the file's own
    // content.
    syncFolder(folder);
    return true;
}

} // namespace mirvalo::VendorSeed
