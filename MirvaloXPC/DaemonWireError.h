#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

namespace mirvalo {

// Why the daemon refused or failed an operation. Plain data carried inside a response,
// never thrown: `code` is for programs, `message` for people.
struct DaemonWireError {
    std::string code;
    std::string message;

    // "op fuera del catálogo: <op>"
    static DaemonWireError unknownOp(std::string_view op);
    // The detail itself.
    static DaemonWireError malformedRequest(std::string detail);
    // "cliente XPC rechazado: <reason>"
    static DaemonWireError unauthorizedClient(std::string_view reason);
    // "args fuera del schema: " and the violations joined with "; "
    static DaemonWireError invalidArgs(const std::vector<std::string>& violations);
    // "<op> falló: <detail>"
    static DaemonWireError opFailed(std::string_view op, std::string_view detail);
    // "sin concesión para <op> (servicio: <serviceId, or "ninguno">)"
    static DaemonWireError notGranted(std::string_view op, const std::optional<std::string>& serviceId);

    // {"code", "message"}, both required strings.
    static DaemonWireError decode(const boost::json::value& tree, const std::string& path = {});
    boost::json::value toJSON() const;

    friend bool operator==(const DaemonWireError&, const DaemonWireError&) = default;
};

} // namespace mirvalo
