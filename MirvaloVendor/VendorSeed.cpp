#include "MirvaloVendor/VendorSeed.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include "MirvaloPlatform/ApplicationPaths.h"
#include "MirvaloPlatform/FileDescriptor.h"
#include "MirvaloPlatform/SystemError.h"

namespace mirvalo::VendorSeed {

namespace fs = std::filesystem;

namespace {

// Removes the temporary file unless it was handed over.
class TemporaryName {
public:
    explicit TemporaryName(std::string path) : path_(std::move(path)) {}
    ~TemporaryName() { ::unlink(path_.c_str()); }
    TemporaryName(const TemporaryName&) = delete;
    TemporaryName& operator=(const TemporaryName&) = delete;
    const std::string& path() const noexcept { return path_; }

private:
    std::string path_;
};

void copyContents(int from, int to, const fs::path& seed, const fs::path& temporary)
{
    char buffer[1 << 16];
    for (;;) {
        const ssize_t got = ::read(from, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw SystemError(errno, "no se pudo leer", seed);
        }
        if (got == 0) return;
        for (ssize_t written = 0; written < got;) {
            const ssize_t put = ::write(to, buffer + written, static_cast<std::size_t>(got - written));
            if (put < 0) {
                if (errno == EINTR) continue;
                throw SystemError(errno, "no se pudo escribir", temporary);
            }
            written += put;
        }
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
    if (::stat(seed.c_str(), &info) != 0) return false;

    const fs::path folder = target.parent_path();
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) throw SystemError(error.value(), "no se pudo crear la carpeta", folder);

    const FileDescriptor source(::open(seed.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (source.get() < 0) throw SystemError(errno, "no se pudo leer", seed);
    struct stat seedInfo {};
    if (::fstat(source.get(), &seedInfo) != 0) throw SystemError(errno, "no se pudo leer", seed);

    std::string pattern = (folder / ".allowlist.json.XXXXXX").string();
    const FileDescriptor copy(::mkostemp(pattern.data(), O_CLOEXEC));
    if (copy.get() < 0) throw SystemError(errno, "no se pudo crear un archivo temporal en", folder);
    const TemporaryName temporary(pattern);

    copyContents(source.get(), copy.get(), seed, temporary.path());
    const struct timespec times[2] = {seedInfo.st_atim, seedInfo.st_mtim};
    if (::fchmod(copy.get(), seedInfo.st_mode & 07777) != 0 || ::futimens(copy.get(), times) != 0 ||
        ::fsync(copy.get()) != 0)
        throw SystemError(errno, "no se pudo escribir", temporary.path());

    // link(2) never replaces: an allowlist that appeared meanwhile makes this fail with EEXIST.
    if (::link(temporary.path().c_str(), target.c_str()) != 0) throw SystemError(errno, "no se pudo sembrar", target);
    if (const FileDescriptor directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); directory.get() >= 0)
        ::fsync(directory.get());
    return true;
}

} // namespace mirvalo::VendorSeed
