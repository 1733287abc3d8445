#include "MirvaloPlatform/SystemError.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace mirvalo {

std::string systemErrorText(int code)
{
    // strerrordesc_np gives the C locale's text and is thread-safe.
    if (const char* text = strerrordesc_np(code)) return text;
    return fmt::format("error desconocido {}", code);
}

SystemError::SystemError(int code, std::string_view action, const std::filesystem::path& path)
    : Error(fmt::format("{} {}: {} (errno {})", action, path.string(), systemErrorText(code), code)), code_(code)
{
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
            throw SystemError(code, "no se pudo leer", shownPath);
        }
        contents.resize(used + static_cast<std::size_t>(got));
        if (got == 0) return contents;
    }
}

std::string readWholeFile(const std::filesystem::path& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw SystemError(errno, "no se pudo leer", path);
    try {
        std::string contents = readWholeFile(fd, path);
        ::close(fd);
        return contents;
    } catch (...) {
        ::close(fd);
        throw;
    }
}

} // namespace mirvalo
