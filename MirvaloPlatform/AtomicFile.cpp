#include "MirvaloPlatform/AtomicFile.h"

#include "MirvaloPlatform/FileIO.h"
#include "MirvaloPlatform/SystemError.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mirvalo::AtomicFile {

namespace {

constexpr const char* cannotWrite = "no se pudo escribir";

// Writes and syncs the temporary file; on failure removes it and throws.
void writeTemporary(std::string_view data, const std::filesystem::path& temporary, std::optional<mode_t> mode)
{
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW,
        mode ? *mode : 0666);
    if (fd < 0) throw SystemError(errno, cannotWrite, temporary);
    auto fail = [&](int code) {
        ::close(fd);
        ::unlink(temporary.c_str());
        throw SystemError(code, cannotWrite, temporary);
    };
    // A stale temporary file keeps its old mode through O_TRUNC; set it before any byte.
    if (mode && ::fchmod(fd, *mode) != 0) fail(errno);
    std::size_t written = 0;
    while (written < data.size()) {
        const ssize_t done = ::write(fd, data.data() + written, data.size() - written);
        if (done < 0) {
            if (errno == EINTR) continue;
            fail(errno);
        }
        written += static_cast<std::size_t>(done);
    }
    if (::fsync(fd) != 0) fail(errno);
    if (::close(fd) != 0) {
        const int code = errno;
        ::unlink(temporary.c_str());
        throw SystemError(code, cannotWrite, temporary);
    }
}

void renameIntoPlace(const std::filesystem::path& temporary, const std::filesystem::path& target)
{
    if (::rename(temporary.c_str(), target.c_str()) != 0) throw SystemError(errno, "no se pudo reemplazar", target);
    syncFolder(target.parent_path());
}

} // namespace

std::filesystem::path temporaryPath(const std::filesystem::path& target)
{
    return target.parent_path() / ("." + target.filename().string() + ".tmp");
}

std::filesystem::path backupPath(const std::filesystem::path& target)
{
    return target.parent_path() / (target.filename().string() + ".bak");
}

void write(std::string_view data, const std::filesystem::path& url)
{
    const std::filesystem::path temporary = temporaryPath(url);
    writeTemporary(data, temporary, std::nullopt);
    std::error_code ignored;
    if (std::filesystem::exists(url, ignored)) {
        const std::filesystem::path backup = backupPath(url);
        std::filesystem::remove(backup, ignored);
        std::filesystem::copy_file(url, backup, ignored);
    }
    renameIntoPlace(temporary, url);
}

void replace(std::string_view data, const std::filesystem::path& url, std::optional<mode_t> mode)
{
    const std::filesystem::path temporary = temporaryPath(url);
    writeTemporary(data, temporary, mode);
    renameIntoPlace(temporary, url);
}

} // namespace mirvalo::AtomicFile
