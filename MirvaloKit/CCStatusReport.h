#pragma once

// The state of the agent's link to the control centre, decoded from the result of
// "ctl.cc.status".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "MirvaloProtocol/JSONValue.h"

namespace mirvalo {

struct CCStatusReport {
    // `idle`: the device is not enrolled; the other three: it is.
    enum class LinkState { idle, connecting, connected, disconnected };

    LinkState state = LinkState::idle;
    std::int64_t queuedEvents = 0;            // events waiting in the agent's outbox
    std::optional<std::string> lastHeartbeat{}; // as the agent writes it

    // Nothing without a payload or without a "state" that is exactly one of the four names.
    // "queuedEvents" loses its fraction and is held at the bounds of the field; 0 when it is
    // not a number.
    static std::optional<CCStatusReport> fromPayload(const JSONValue& payload);
    static std::optional<CCStatusReport> fromPayload(const std::optional<JSONValue>& payload);

    friend bool operator==(const CCStatusReport&, const CCStatusReport&) = default;
};

// "idle", "connecting", "connected", "disconnected".
std::string_view rawValue(CCStatusReport::LinkState state) noexcept;

} // namespace mirvalo
