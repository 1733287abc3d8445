/*
 * Builds each failure through a factory that pairs a kind with its finished text and keeps the
 * variable part, if there is one, on its own. The constructor is private, so code outside the
 * class goes through a factory. Callers word a system failure with describeErrno and pass the
 * result in as detail.
 */
#include "MirvaloPlatform/XPCError.h"

#include <cstring>

#include "MirvaloPlatform/XPCFrame.h"

namespace mirvalo {

XPCError::XPCError(Kind kind, std::string description, std::string detail)
    : Error(std::move(description)), kind_(kind), detail_(std::move(detail))
{
}

XPCError XPCError::connectionInvalid(std::string detail)
{
    return XPCError(Kind::connectionInvalid, "conexión XPC inválida: " + detail, detail);
}

XPCError XPCError::connectionInterrupted()
{
    return XPCError(Kind::connectionInterrupted, "conexión XPC interrumpida", {});
}

XPCError XPCError::timedOut()
{
    return XPCError(Kind::timedOut, "tiempo de espera agotado", {});
}

XPCError XPCError::messageTooLarge(std::size_t size)
{
    // The detail is the bare size without the limit: "16777217" for a body one byte over.
    return XPCError(Kind::messageTooLarge,
                    "mensaje XPC demasiado grande: " + std::to_string(size) + " bytes (máximo "
                        + std::to_string(XPCFrame::maxBodySize) + ")",
                    std::to_string(size));
}

XPCError XPCError::listenFailed(std::string_view path, std::string detail)
{
    // The text is completed before `detail` is moved from.
    std::string description = "no se puede escuchar en ";
    description.append(path).append(": ").append(detail);
    return XPCError(Kind::listenFailed, std::move(description), std::move(detail));
}

// The number is an argument, so a caller can save errno before its clean-up calls overwrite it.
std::string describeErrno(int error)
{
    char buffer[256];
    // The GNU strerror_r returns its text, which may or may not be the buffer.
    const char* text = ::strerror_r(error, buffer, sizeof buffer);
    return "errno " + std::to_string(error) + " (" + text + ")";
}

} // namespace mirvalo
