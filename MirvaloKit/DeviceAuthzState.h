#pragma once

// The state of the account-connection flow (the device-code authorization the agent runs
// against the control centre), decoded from the results of "ctl.cc.connect",
// "ctl.cc.connect.status" and "ctl.cc.connect.cancel", with the texts shown for it.

#include <optional>
#include <string>
#include <string_view>

#include "MirvaloProtocol/JSONValue.h"

namespace mirvalo {

struct DeviceAuthzState {
    enum class Phase { idle, requesting, awaitingApproval, enrolling, enrolled, denied, expired, failed };

    Phase phase = Phase::idle;
    std::optional<std::string> userCode{};                // the code the user confirms in the browser
    std::optional<std::string> verificationUri{};         // the page where the user approves
    std::optional<std::string> verificationUriComplete{}; // that page with the code filled in
    std::optional<std::string> error{};                   // the agent's text for a failed flow

    // Nothing without a payload or without a "phase" that is exactly one of the eight names;
    // the texts are taken only when they are strings, other members are ignored.
    static std::optional<DeviceAuthzState> fromPayload(const JSONValue& payload);
    static std::optional<DeviceAuthzState> fromPayload(const std::optional<JSONValue>& payload);

    bool isAwaiting() const noexcept { return phase == Phase::awaitingApproval; }
    bool isRetryable() const noexcept
    {
        return phase == Phase::denied || phase == Phase::expired || phase == Phase::failed;
    }

    // The text shown for the phase; for `failed` the agent's error when it gave one, even empty.
    std::string message() const;

    // The page to open in the browser: the complete page when there is one (nothing when it is
    // not a URL); else the page with "user_code=" and the code, unencoded, added as a query
    // member unless the page already holds one; nothing without a page. A URL here is a
    // well-formed absolute URI: a scheme and no blank or control character.
    std::optional<std::string> verificationURL() const;

    friend bool operator==(const DeviceAuthzState&, const DeviceAuthzState&) = default;
};

// "idle", "requesting", "awaitingApproval", "enrolling", "enrolled", "denied", "expired", "failed".
std::string_view rawValue(DeviceAuthzState::Phase phase) noexcept;

} // namespace mirvalo
