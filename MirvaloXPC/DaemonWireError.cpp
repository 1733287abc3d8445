/*
 * Builds the errors that the daemon places in its responses, and converts them to and from JSON.
 * Each named constructor pairs a fixed code with a Spanish message; callers' programs depend on
 * the codes, so renaming one changes the wire format.
 */
#include "MirvaloXPC/DaemonWireError.h"

#include <boost/json/value.hpp>

#include "MirvaloProtocol/JSONRecord.h"

namespace mirvalo {

DaemonWireError DaemonWireError::unknownOp(std::string_view op)
{
    return {"unknownOp", "op fuera del catálogo: " + std::string(op)};
}

DaemonWireError DaemonWireError::malformedRequest(std::string detail)
{
    return {"malformedRequest", std::move(detail)};
}

DaemonWireError DaemonWireError::unauthorizedClient(std::string_view reason)
{
    return {"unauthorizedClient", "cliente XPC rechazado: " + std::string(reason)};
}

DaemonWireError DaemonWireError::invalidArgs(const std::vector<std::string>& violations)
{
    // The separator goes before every item but the first, so "path: falta" and "mode: no es texto"
    // give "args fuera del schema: path: falta; mode: no es texto". An empty list leaves just the
    // prefix.
    std::string message = "args fuera del schema: ";
    for (std::size_t i = 0; i < violations.size(); ++i) {
        if (i > 0) message += "; ";
        message += violations[i];
    }
    return {"invalidArgs", std::move(message)};
}

DaemonWireError DaemonWireError::opFailed(std::string_view op, std::string_view detail)
{
    return {"opFailed", std::string(op) + " falló: " + std::string(detail)};
}

DaemonWireError DaemonWireError::notGranted(std::string_view op, const std::optional<std::string>& serviceId)
{
    // A request without a service still gets a complete message, with "ninguno" in the service's
    // place.
    return {"notGranted",
            "sin concesión para " + std::string(op) + " (servicio: " + serviceId.value_or("ninguno") + ")"};
}

DaemonWireError DaemonWireError::decode(const boost::json::value& tree, const std::string& path)
{
    const RecordReader reader(tree, path);
    return {reader.required<std::string>("code"), reader.required<std::string>("message")};
}

boost::json::value DaemonWireError::toJSON() const
{
    boost::json::object object;
    putJSON(object, "code", code);
    putJSON(object, "message", message);
    return object;
}

} // namespace mirvalo
