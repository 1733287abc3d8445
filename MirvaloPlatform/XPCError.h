#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "MirvaloProtocol/Error.h"

namespace mirvalo {

// The failures of the local XPC stand-in, each with its fixed Spanish text:
//
//   connectionInvalid       "conexión XPC inválida: <detail>"
//                           the connection can never carry a message: the name has no socket
//                           path ("nombre de servicio XPC inválido: '<name>'", "ruta de socket
//                           demasiado larga (<n> bytes; caben 107): <path>"), nothing listened
//                           when it was first needed ("nadie escucha en <path>"), connecting
//                           failed otherwise ("connect(<path>) falló: errno <n> (<text>)"),
//                           or it was cancelled ("conexión cancelada")
//   connectionInterrupted   "conexión XPC interrumpida"
//                           the peer went away (or could not be reached again) while the
//                           message was on its way; the next message connects anew
//   timedOut                "tiempo de espera agotado"
//                           no reply within the time the caller allowed
//   messageTooLarge         "mensaje XPC demasiado grande: <n> bytes (máximo 16777216)"
//                           the message was not sent
//   listenFailed            "no se puede escuchar en <path>: <detail>"
class XPCError : public Error {
public:
    enum class Kind { connectionInvalid, connectionInterrupted, timedOut, messageTooLarge, listenFailed };

    static XPCError connectionInvalid(std::string detail);
    static XPCError connectionInterrupted();
    static XPCError timedOut();
    static XPCError messageTooLarge(std::size_t size);
    static XPCError listenFailed(std::string_view path, std::string detail);

    Kind kind() const noexcept { return kind_; }
    // The variable part of the text (empty for the kinds that have none).
    const std::string& detail() const noexcept { return detail_; }

private:
    XPCError(Kind kind, std::string description, std::string detail);

    Kind kind_;
    std::string detail_;
};

// "errno <n> (<system text>)", the form every system failure of the layer is told in.
std::string describeErrno(int error);

} // namespace mirvalo
