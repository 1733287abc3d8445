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
    // Enrolment: valid params would reach for a control centre beyond loopback.
    {BusMethod::Ctl::enroll, Params::refusedOnly},
    // Not here: "ctl.diag.collect", which reads no params and collects a whole archive at every call.
    // Vendor trust: a rotation takes only a list signed by a key the agent trusts.
    {BusMethod::Ctl::vendorStatus, Params::any},
    {BusMethod::Ctl::vendorRotate, Params::any},
    // Tools: a call may reach a platform tool that changes or stops things.
    {BusMethod::toolCall, Params::refusedOnly},
    {BusMethod::toolsList, Params::any},
    {BusMethod::toolsRegister, Params::any},
    {BusMethod::toolsUnregister, Params::any},
    {"ctl.tools.list", Params::any},
    {"ctl.tools.call", Params::refusedOnly},
    {"ctl.tools.audit", Params::any},
    {"ctl.tools.trace", Params::any},
    // Forwarded to the privileged daemon, which these runs do not have.
    {BusMethod::privilegedCall, Params::any},
};

} // namespace mirvalo::stress
