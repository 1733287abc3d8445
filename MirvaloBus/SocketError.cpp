/*
 * Named factories pair each kind of failure with its subject, errno and Spanish text, and the
 * private constructor passes that text on to the Error base.
 */
#include "MirvaloBus/SocketError.h"

#include <fmt/format.h>

#include "MirvaloPlatform/SystemError.h"

namespace mirvalo {

SocketError::SocketError(Kind kind, std::string subject, int errorNumber, std::string description)
    : Error(std::move(description)), kind_(kind), subject_(std::move(subject)), errorNumber_(errorNumber)
{
}

SocketError SocketError::pathTooLong(std::string path)
{
    // Built before path is moved from: call arguments have no fixed evaluation order, so building
    // it inside the call could read an emptied string.
    std::string description = "ruta de socket demasiado larga para sockaddr_un: " + path;
    return SocketError(Kind::pathTooLong, std::move(path), 0, std::move(description));
}

SocketError SocketError::syscallFailed(std::string call, int errorNumber)
{
    std::string description = fmt::format("{} falló: errno {} ({})", call, errorNumber, systemErrorText(errorNumber));
    return SocketError(Kind::syscallFailed, std::move(call), errorNumber, std::move(description));
}

SocketError SocketError::closed()
{
    return SocketError(Kind::closed, {}, 0, "conexión cerrada");
}

} // namespace mirvalo
