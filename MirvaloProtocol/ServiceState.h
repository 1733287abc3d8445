#pragma once

// The state of a supervised service, written everywhere (JSON, logs) as its name.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

#include "MirvaloProtocol/JSONRecord.h"

namespace mirvalo {

enum class ServiceState {
    discovered,
    resolved,
    configured,
    starting,
    running,
    degraded,
    blocked,
    failed,
    stopping,
    stopped,
    quarantined,
};

// Every state, in declaration order.
inline constexpr std::array<ServiceState, 11> allServiceStates = {
    ServiceState::discovered, ServiceState::resolved, ServiceState::configured, ServiceState::starting,
    ServiceState::running,    ServiceState::degraded, ServiceState::blocked,    ServiceState::failed,
    ServiceState::stopping,   ServiceState::stopped,  ServiceState::quarantined,
};

// The state's name: "discovered", "running", ...
std::string_view rawValue(ServiceState state) noexcept;
// The state whose name equals `text` exactly (letter case included), or nothing.
std::optional<ServiceState> serviceStateFromRawValue(std::string_view text) noexcept;

// JSON form: a string holding the state's name. Reading fails with "se esperaba un texto"
// for another kind of value and "estado de servicio desconocido: <text>" for any other text.
template <>
struct JSONRead<ServiceState> {
    static ServiceState read(const boost::json::value& tree, const std::string& path);
};
boost::json::value toJSONTree(ServiceState state);

} // namespace mirvalo
