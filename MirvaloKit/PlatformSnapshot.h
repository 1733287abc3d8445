#pragma once

// The tray application's decoded form of the agent's status payload: the result of "ctl.status"
// and the params of the "ui.stateChanged" push. Decoding is lenient: a row without an id or a
// known state is skipped, every other member falls back to a default, and only a payload
// without a "services" array gives nothing.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "MirvaloProtocol/JSONValue.h"
#include "MirvaloProtocol/SchemaNode.h"
#include "MirvaloProtocol/ServiceManifest.h"
#include "MirvaloProtocol/ServiceState.h"

namespace mirvalo {

// The live tray values of every service: service id -> value key -> value.
using TrayValues = std::map<std::string, JSONValue::Object, std::less<>>;

// One row of the payload's "services".
struct ServiceStatus {
    std::string id{};
    std::string version{};     // "?" when the row has none
    std::string displayName{}; // the id when the row has none
    ServiceState state = ServiceState::discovered;
    std::optional<std::int32_t> pid{};
    std::int64_t restarts = 0;
    std::optional<std::int32_t> lastExitCode{};
    std::optional<TrayContribution> tray{};    // absent also when the row's value does not decode
    std::optional<SchemaNode> configSchema{};  // likewise
    std::map<std::string, std::vector<std::string>> permissions{}; // platform name -> declarations
    std::vector<std::string> privilegedOps{};

    // Nothing when "id" is not a string or "state" is not exactly one of the state names.
    // Numbers lose their fraction toward zero and are held at the bounds of their field.
    static std::optional<ServiceStatus> fromRow(const JSONValue& row);

    friend bool operator==(const ServiceStatus&, const ServiceStatus&) = default;
};

struct PlatformSnapshot {
    std::string platformVersion{}; // "?" when the payload has none
    std::vector<ServiceStatus> services{}; // in payload order; two rows with one id both stay
    TrayValues trayValues{}; // a member that is not an object stays, with no values
    std::optional<SchemaNode> platformConfigSchema{};

    // Nothing without a payload, or for a payload without a "services" array.
    static std::optional<PlatformSnapshot> fromPayload(const JSONValue& payload);
    static std::optional<PlatformSnapshot> fromPayload(const std::optional<JSONValue>& payload);

    friend bool operator==(const PlatformSnapshot&, const PlatformSnapshot&) = default;
};

} // namespace mirvalo
