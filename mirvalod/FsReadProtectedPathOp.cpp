#include "mirvalod/FsReadProtectedPathOp.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "MirvaloPlatform/FileDescriptor.h"
#include "MirvaloPlatform/SystemError.h"
#include "MirvaloProtocol/Base64.h"
#include "MirvaloRuntime/BlockingPool.h"
#include "mirvalod/DaemonOpError.h"
#include "mirvalod/DaemonOpSchemas.h"

namespace mirvalo {

namespace {

DaemonOpError notRegular(const std::string& path)
{
    return DaemonOpError("no es un archivo regular: " + path);
}

DaemonOpError tooLarge(const std::string& path)
{
    return DaemonOpError("archivo supera el tope de " + std::to_string(FsReadProtectedPathOp::maxBytes) +
                         " bytes: " + path);
}

// Opens `path` only when it names a regular file, and returns a descriptor that is that very
// file, with its size as it reports it.
FileDescriptor openRegular(const std::string& path, off_t& reportedSize)
{
    // A path with a NUL byte would name a shorter one to the system.
    if (path.find('\0') != std::string::npos) throw notRegular(path);
    struct stat seen {};
    if (::lstat(path.c_str(), &seen) != 0 || !S_ISREG(seen.st_mode)) throw notRegular(path);
    // Non-blocking and without a controlling terminal, should something else have taken the
    // name since: it is not read unless it is the file just seen.
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!file) {
        const int code = errno;
        if (code == ENOENT || code == ENOTDIR || code == ELOOP) throw notRegular(path);
        throw SystemError(code, "no se pudo abrir", path);
    }
    struct stat opened {};
    if (::fstat(file.get(), &opened) != 0) throw SystemError(errno, "no se pudo leer", path);
    if (!S_ISREG(opened.st_mode) || opened.st_dev != seen.st_dev || opened.st_ino != seen.st_ino)
        throw notRegular(path);
    reportedSize = opened.st_size;
    return file;
}

// Everything the file yields, refused as soon as it yields more than the cap: a file may grow
// after its size was taken, and some (those under /proc) report no size at all.
std::string readCapped(int fd, off_t reportedSize, const std::string& path)
{
    constexpr std::size_t limit = FsReadProtectedPathOp::maxBytes + 1;
    std::string contents;
    // Room for the reported size and one byte more, where the end shows without growing.
    contents.resize(std::min<std::size_t>(static_cast<std::size_t>(reportedSize) + 1, limit));
    std::size_t used = 0;
    for (;;) {
        if (used == contents.size()) {
            if (used == limit) throw tooLarge(path);
            contents.resize(std::min(std::max<std::size_t>(used * 2, 1 << 16), limit));
        }
        const ssize_t got = ::read(fd, contents.data() + used, contents.size() - used);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw SystemError(errno, "no se pudo leer", path);
        }
        if (got == 0) break;
        used += static_cast<std::size_t>(got);
    }
    if (used > FsReadProtectedPathOp::maxBytes) throw tooLarge(path);
    contents.resize(used);
    return contents;
}

std::string readProtected(const std::string& path)
{
    off_t reportedSize = 0;
    const FileDescriptor file = openRegular(path, reportedSize);
    if (reportedSize > static_cast<off_t>(FsReadProtectedPathOp::maxBytes)) throw tooLarge(path);
    return readCapped(file.get(), reportedSize, path);
}

} // namespace

FsReadProtectedPathOp::FsReadProtectedPathOp()
    : DaemonOp("fs.readProtectedPath", DaemonOpSchemas::readProtectedPath(), true)
{
}

Awaitable<JSONValue> FsReadProtectedPathOp::execute(JSONValue::Object args, DaemonOpContext) const
{
    const auto member = args.find("path");
    const std::string* given = member == args.end() ? nullptr : member->second.stringValue();
    std::string path = given ? *given : std::string();
    // The work is a named local: g++ 12 destroys a lambda made inside the co_await twice.
    auto work = [path] { return readProtected(path); };
    std::string contents = co_await runBlocking(std::move(work));
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(contents.data());
    JSONValue::Object result;
    result.emplace("path", std::move(path));
    result.emplace("size", contents.size());
    result.emplace("contentsBase64", Base64::encode({bytes, contents.size()}));
    co_return result;
}

} // namespace mirvalo
