#include "MirvaloPlatform/FileIO.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "MirvaloPlatform/SystemError.h"

namespace mirvalo {

namespace {

constexpr const char* cannotWrite = "no se pudo escribir";
constexpr const char* cannotRead = "no se pudo leer";

} // namespace

void writeAll(int fd, std::string_view bytes, const std::filesystem::path& shownPath)
{
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            throw SystemError(errno, cannotWrite, shownPath);
        }
        // Nothing taken and no error: the file cannot grow (a full device that did not say so).
        if (written == 0) throw SystemError(EIO, cannotWrite, shownPath);
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
}

void syncFile(int fd, const std::filesystem::path& shownPath)
{
    if (::fsync(fd) != 0) throw SystemError(errno, cannotWrite, shownPath);
}

void syncFolder(const std::filesystem::path& folder) noexcept
{
    const FileDescriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd) (void)::fsync(fd.get());
}

std::string readWholeFile(int fd, const std::filesystem::path& shownPath)
{
    std::string contents;
    struct stat info {};
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0)
        contents.reserve(static_cast<std::size_t>(info.st_size) + 1); // +1: the end shows without growing
    constexpr std::size_t chunk = 1 << 16;
    for (;;) {
        const std::size_t used = contents.size();
        const std::size_t spare = contents.capacity() - used;
        const std::size_t room = spare > 0 ? spare : chunk;
        contents.resize(used + room);
        const ssize_t got = ::read(fd, contents.data() + used, room);
        if (got < 0) {
            const int code = errno;
            if (code == EINTR) {
                contents.resize(used);
                continue;
            }
            throw SystemError(code, cannotRead, shownPath);
        }
        contents.resize(used + static_cast<std::size_t>(got));
        if (got == 0) return contents;
    }
}

FileDescriptor openNullDeviceForWriting()
{
    FileDescriptor descriptor(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    if (!descriptor) throw SystemError(errno, "no se pudo abrir", "/dev/null");
    return descriptor;
}

std::string readWholeFile(const std::filesystem::path& path)
{
    const FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) throw SystemError(errno, cannotRead, path);
    return readWholeFile(fd.get(), path);
}

void appendToFile(const std::filesystem::path& path, std::string_view bytes)
{
    const FileDescriptor fd(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0644));
    if (!fd) throw SystemError(errno, cannotWrite, path);
    writeAll(fd.get(), bytes, path);
}

std::filesystem::path TemporarySibling::fixedPath(const std::filesystem::path& target)
{
    // The dot as a character: "." + a temporary string is taken by g++ 12 at -O3 for an
    // overlapping copy (-Wrestrict, a false positive of that compiler).
    return target.parent_path() / ('.' + target.filename().string() + ".tmp");
}

TemporarySibling::TemporarySibling(const std::filesystem::path& target, Name name, std::optional<mode_t> mode)
    : target_(target)
{
    if (name == Name::fixed) {
        path_ = fixedPath(target);
        // A file a crash left under this name goes first: the new one is made afresh, with the
        // creation mode and owner of this process, not those the old one had.
        if (::unlink(path_.c_str()) != 0 && errno != ENOENT) throw SystemError(errno, cannotWrite, path_);
        file_ = FileDescriptor(::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                                      mode ? *mode : 0666));
        if (!file_) throw SystemError(errno, cannotWrite, path_);
    } else {
        std::string pattern = fixedPath(target).string() + "-XXXXXX";
        file_ = FileDescriptor(::mkostemp(pattern.data(), O_CLOEXEC));
        if (!file_) throw SystemError(errno, "no se pudo crear un archivo temporal junto a", target);
        path_ = std::move(pattern);
    }
    // The creation mode passes through the umask.
    if (mode && ::fchmod(file_.get(), *mode) != 0) {
        const int code = errno;
        ::unlink(path_.c_str());
        throw SystemError(code, cannotWrite, path_);
    }
}

TemporarySibling::~TemporarySibling()
{
    if (!committed_) ::unlink(path_.c_str());
}

void TemporarySibling::commit()
{
    if (::close(file_.release()) != 0) throw SystemError(errno, cannotWrite, path_);
    if (::rename(path_.c_str(), target_.c_str()) != 0) throw SystemError(errno, "no se pudo reemplazar", target_);
    committed_ = true;
}

} // namespace mirvalo
