/*
 * Converts a service state to and from its name through one table, which the text lookup, the JSON
 * reader and the JSON writer all depend on.
 */
#include "MirvaloProtocol/ServiceState.h"

#include <boost/json.hpp>

namespace mirvalo {

namespace {

    // Indexed by the enumerator's value, so the names must stand in declaration order: blocked is
    // 6 and finds names[6]. A name too few would leave an empty text at the end.
    constexpr std::array<std::string_view, allServiceStates.size()> names = {
        "discovered", "resolved", "configured", "starting", "running",     "degraded",
        "blocked",    "failed",   "stopping",   "stopped",  "quarantined",
    };

} // namespace

std::string_view rawValue(ServiceState state) noexcept
{
    return names[static_cast<std::size_t>(state)];
}

std::optional<ServiceState> serviceStateFromRawValue(std::string_view text) noexcept
{
    for (ServiceState state : allServiceStates)
        if (rawValue(state) == text) return state;
    return std::nullopt;
}

ServiceState JSONRead<ServiceState>::read(const boost::json::value& tree, const std::string& path)
{
    const std::string text = readJSON<std::string>(tree, path);
    if (std::optional<ServiceState> state = serviceStateFromRawValue(text)) return *state;
    throw DecodingError(path, "estado de servicio desconocido: " + text);
}

boost::json::value toJSONTree(ServiceState state)
{
    return boost::json::value(boost::json::string_view(rawValue(state)));
}

} // namespace mirvalo
