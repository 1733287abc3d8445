#pragma once

// Every method the agent registers on its bus, for the tests that throw things at all of them. A method whose
// job is to stop or remove something takes only params it must refuse, so that a run never stops the service
// it watches. A component that registers a method adds its line here.

#include <string_view>

#include "MirvaloProtocol/BusMethod.h"

namespace mirvalo::stress {

enum class Params {
    any,         // random and malformed params of every shape
    refusedOnly, // only params of a wrong type: none absent, null or an object with its members' right types
};

struct AgentMethod {
    std::string_view name;
    Params params;
};

inline constexpr AgentMethod agentMethods[] = {
    // The bus itself: a repeated hello may change the connection's identity.
    {BusMethod::serviceHello, Params::any},
    // Control (supervision), for local programs only.
    {BusMethod::Ctl::status, Params::any},
    {BusMethod::Ctl::list, Params::any},
    {BusMethod::Ctl::start, Params::any},
    {BusMethod::Ctl::stop, Params::refusedOnly},
    {BusMethod::Ctl::logs, Params::any},
    // Configuration, under both names.
    {BusMethod::configGet, Params::any},
    {BusMethod::configEffective, Params::any},
    {BusMethod::configValidate, Params::any},
    {BusMethod::configPatch, Params::any},
    {BusMethod::platformConfigGet, Params::any},
    {BusMethod::platformConfigEffective, Params::any},
    {BusMethod::platformConfigValidate, Params::any},
    {BusMethod::platformConfigPatch, Params::any},
};

} // namespace mirvalo::stress
