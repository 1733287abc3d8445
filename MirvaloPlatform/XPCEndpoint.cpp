/*
 * Turns a service name into the path of its socket, and readies a folder for such sockets; the two
 * jobs share no state. Preparing a folder first creates what is missing and then judges what
 * stands at the path. A folder that was already there thus passes the same checks as a new one.
 */
#include "MirvaloPlatform/XPCEndpoint.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "MirvaloPlatform/XPCError.h"

namespace mirvalo::XPCEndpoint {

std::string socketPath(std::string_view serviceName)
{
    if (serviceName.empty() || serviceName == "." || serviceName == ".."
        || serviceName.find('\0') != std::string_view::npos) {
        std::string shown(serviceName);
        for (char& c : shown)
            if (c == '\0') c = '?';
        throw XPCError::connectionInvalid("nombre de servicio XPC inválido: '" + shown + "'");
    }
    // A bare name has room for 90 bytes: of the 107 allowed, the folder takes 16 and the slash 1.
    std::string path;
    if (serviceName.find('/') == std::string_view::npos) path.append(folder).append("/");
    path.append(serviceName);
    if (path.size() > maxPathLength)
        throw XPCError::connectionInvalid("ruta de socket demasiado larga (" + std::to_string(path.size())
                                          + " bytes; caben " + std::to_string(maxPathLength) + "): " + path);
    return path;
}

namespace {

void makeFolder(const std::string& path)
{
    if (::mkdir(path.c_str(), 0755) == 0) {
        // The mode mkdir gave went through the umask.
        if (::chmod(path.c_str(), 0755) != 0)
            throw XPCError::listenFailed(path, "chmod falló: " + describeErrno(errno));
        return;
    }
    if (errno == ENOENT) {
        const std::size_t slash = path.find_last_of('/');
        if (slash == std::string::npos || slash == 0) throw XPCError::listenFailed(path, "mkdir falló: " + describeErrno(ENOENT));
        // With only /run present, /run/mirvalo/xpc fails with ENOENT, so /run/mirvalo is made here
        // and the next call makes xpc.
        makeFolder(path.substr(0, slash));
        makeFolder(path);
        return;
    }
    // EEXIST is accepted without looking at what exists; prepareFolder inspects the final path
    // afterwards.
    if (errno != EEXIST) throw XPCError::listenFailed(path, "mkdir falló: " + describeErrno(errno));
}

} // namespace

void prepareFolder(const std::string& path)
{
    makeFolder(path);
    struct stat status;
    // lstat does not follow a symbolic link, so a link to a folder fails the S_ISDIR test below.
    if (::lstat(path.c_str(), &status) != 0)
        throw XPCError::listenFailed(path, "lstat falló: " + describeErrno(errno));
    const bool owned = status.st_uid == ::geteuid() || status.st_uid == 0;
    if (!S_ISDIR(status.st_mode) || !owned || (status.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        throw XPCError::listenFailed(
            path, "la carpeta no es segura (debe ser una carpeta propia, sin escritura para grupo ni otros)");
}

} // namespace mirvalo::XPCEndpoint
