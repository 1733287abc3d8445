/*
 * Turns settings from the environment into time-outs and does the duration arithmetic with limits
 * in place of overflow. A setting goes from text to a count of milliseconds and then to
 * nanoseconds, and falls back to the default when it cannot be read. Since huge values are held at
 * the limit and not refused, a deadline must be formed with saturatingDeadline, as a plain
 * addition to the clock could overflow.
 */
#include "mirvalo_agentd/supervision/SupervisorTimings.h"

#include <cstdint>
#include <limits>

namespace mirvalo {

namespace {

using Nanos = std::chrono::nanoseconds;

// Expects a positive nanosPerUnit. The limits are divided beforehand because the product itself
// could overflow: for milliseconds, 9223372036854 still fits and 9223372036855 gives the maximum.
Nanos saturatingProduct(std::int64_t count, std::int64_t nanosPerUnit) noexcept
{
    constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t min = std::numeric_limits<std::int64_t>::min();
    if (count > max / nanosPerUnit) return Nanos(max);
    if (count < min / nanosPerUnit) return Nanos(min);
    return Nanos(count * nanosPerUnit);
}

} // namespace

std::optional<std::chrono::nanoseconds> millisecondSetting(const Environment& environment, std::string_view name)
{
    const auto found = environment.find(name);
    if (found == environment.end()) return std::nullopt;
    std::string_view text = found->second;
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // A sign with nothing after it ends here as well, as do spaces, fractions and units.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    // Read the digits as a negative number, so that the lowest int64 value fits too.
    std::int64_t magnitude = 0;
    for (char digit : text) {
        const std::int64_t value = digit - '0';
        // Tests the next step before taking it. "42" runs 0, -4, -42. After 922337203685477580 a
        // final 8 just reaches the lowest value, while a final 9 is refused.
        if (magnitude < (std::numeric_limits<std::int64_t>::min() + value) / 10) return std::nullopt;
        magnitude = magnitude * 10 - value;
    }
    // The lowest value has no positive counterpart, so 9223372036854775808 is valid only with a
    // minus sign, and negating it below would overflow.
    if (!negative && magnitude == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
    const std::int64_t milliseconds = negative ? magnitude : -magnitude;
    return saturatingProduct(milliseconds, 1'000'000);
}

std::chrono::nanoseconds saturatingSeconds(std::int64_t seconds) noexcept
{
    return saturatingProduct(seconds, 1'000'000'000);
}

std::chrono::steady_clock::time_point saturatingDeadline(std::chrono::steady_clock::time_point now,
    std::chrono::nanoseconds duration) noexcept
{
    using TimePoint = std::chrono::steady_clock::time_point;
    const auto since = std::chrono::duration_cast<Nanos>(now.time_since_epoch()).count();
    std::int64_t sum = 0;
    if (__builtin_add_overflow(since, duration.count(), &sum)) {
        // An overflow can only go in the direction of the duration, so its sign picks the limit.
        return duration.count() > 0 ? TimePoint::max() : TimePoint::min();
    }
    return TimePoint(std::chrono::duration_cast<TimePoint::duration>(Nanos(sum)));
}

SupervisorTimings SupervisorTimings::fromEnvironment(const Environment& environment)
{
    constexpr auto fallback = std::chrono::seconds(10);
    SupervisorTimings timings;
    timings.helloTimeout = millisecondSetting(environment, "MIRVALO_HELLO_TIMEOUT_MS").value_or(fallback);
    timings.stopDeadline = millisecondSetting(environment, "MIRVALO_STOP_DEADLINE_MS").value_or(fallback);
    timings.healthInterval = millisecondSetting(environment, "MIRVALO_HEALTH_INTERVAL_MS").value_or(fallback);
    return timings;
}

SupervisorTimings SupervisorTimings::fromEnvironment()
{
    return fromEnvironment(ProcessEnvironment::current());
}

} // namespace mirvalo
