#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "MirvaloPlatform/ProcessEnvironment.h"

namespace mirvalo {

// The supervisor's time-outs and thresholds (`Supervisor::Timings`).
struct SupervisorTimings {
    using Duration = std::chrono::nanoseconds;

    Duration helloTimeout = std::chrono::seconds(10);   // from spawn to hello
    Duration stopDeadline = std::chrono::seconds(10);   // for the answer to "service.stop"
    Duration termGrace = std::chrono::seconds(2);       // after that answer, and after SIGTERM
    Duration healthInterval = std::chrono::seconds(10); // from the end of one "health.ping" to the next
    int healthMissesForDegraded = 3;
    int healthMissesForRestart = 6;

    // MIRVALO_HELLO_TIMEOUT_MS, MIRVALO_STOP_DEADLINE_MS and MIRVALO_HEALTH_INTERVAL_MS (each
    // 10 s when absent or unusable, see millisecondSetting); the rest is fixed.
    static SupervisorTimings fromEnvironment(const Environment& environment);
    static SupervisorTimings fromEnvironment();

    friend bool operator==(const SupervisorTimings&, const SupervisorTimings&) = default;
};

// The setting `name` as a duration, when its whole value is a decimal integer of milliseconds
// (an optional "+" or "-", then digits only) within the signed 64-bit range; nothing otherwise.
// Zero and negative values are taken as they are; a value beyond the nanoseconds a duration
// holds saturates at its limit.
std::optional<std::chrono::nanoseconds> millisecondSetting(const Environment& environment, std::string_view name);

// `now` plus `duration`, held at the clock's limits instead of overflowing.
std::chrono::steady_clock::time_point saturatingDeadline(std::chrono::steady_clock::time_point now,
    std::chrono::nanoseconds duration) noexcept;

// `seconds` as nanoseconds, held at the limits of a duration instead of overflowing.
std::chrono::nanoseconds saturatingSeconds(std::int64_t seconds) noexcept;

} // namespace mirvalo
