#pragma once

#include <string>

#include "MirvaloProtocol/Error.h"

namespace mirvalo {

// A failure of the bus's Unix-domain sockets: a path the socket address cannot hold, a
// system call that failed (with its Linux errno), or a write to a connection that has
// closed. The listener raises only the first two.
class SocketError : public Error {
public:
    enum class Kind { pathTooLong, syscallFailed, closed };

    // "ruta de socket demasiado larga para sockaddr_un: <path>"
    static SocketError pathTooLong(std::string path);
    // "<call> falló: errno <n> (<the system's text for n>)"
    static SocketError syscallFailed(std::string call, int errorNumber);
    // "conexión cerrada"
    static SocketError closed();

    Kind kind() const noexcept { return kind_; }
    // The path of pathTooLong, or the call of syscallFailed.
    const std::string& subject() const noexcept { return subject_; }
    int errorNumber() const noexcept { return errorNumber_; }

    friend bool operator==(const SocketError& a, const SocketError& b) noexcept
    {
        return a.kind_ == b.kind_ && a.subject_ == b.subject_ && a.errorNumber_ == b.errorNumber_;
    }

private:
    SocketError(Kind kind, std::string subject, int errorNumber, std::string description);

    Kind kind_;
    std::string subject_;
    int errorNumber_;
};

// The most bytes a socket path may have: the address keeps a terminating zero in 104 bytes.
inline constexpr std::size_t maxSocketPathBytes = 103;

} // namespace mirvalo
