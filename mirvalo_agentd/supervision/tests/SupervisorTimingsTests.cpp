// The supervisor's timings as the environment sets them.

#include "mirvalo_agentd/supervision/SupervisorTimings.h"

#include <gtest/gtest.h>

#include <limits>

namespace mirvalo {
namespace {

using namespace std::chrono_literals;
using Nanos = std::chrono::nanoseconds;

// One row of the table below: the text of the variable and the duration it must read as. nullopt
// means the text is refused, which differs from a zero duration.
struct SettingCase {
    const char* text;
    std::optional<Nanos> expected;
};

TEST(SupervisorTimings, MillisecondSettingTakesOnlyAWholeDecimalInteger)
{
    // The limits expected of the saturated rows. 9223372036854 ms is 9223372036854000000 ns, which
    // leaves 775807 ns below the int64 maximum, so one millisecond more no longer fits and must
    // read as the maximum instead of wrapping round.
    constexpr auto max = std::numeric_limits<std::int64_t>::max();
    constexpr auto min = std::numeric_limits<std::int64_t>::min();
    const SettingCase cases[] = {
        {"250", 250ms},
        {"+500", 500ms},
        {"0", 0ms},
        {"-40", -40ms},
        {"007", 7ms},
        {"", std::nullopt},
        {"10s", std::nullopt},
        {" 10", std::nullopt},
        {"10 ", std::nullopt},
        {"1.5", std::nullopt},
        {"+", std::nullopt},
        {"+-1", std::nullopt},
        {"٣", std::nullopt},
        {"9223372036854775807", Nanos(max)},   // int64 milliseconds, saturated in nanoseconds
        {"-9223372036854775808", Nanos(min)},
        {"9223372036854775808", std::nullopt}, // beyond 64 bits
        {"-9223372036854775809", std::nullopt},
        {"9223372036854", 9223372036854ms},    // still fits as nanoseconds
        {"9223372036855", Nanos(max)},
    };
    for (const SettingCase& each : cases) {
        const Environment environment{{"MIRVALO_HELLO_TIMEOUT_MS", each.text}};
        // The quotes in the failure message keep the empty text and the rows with a leading or
        // trailing space recognisable.
        EXPECT_EQ(millisecondSetting(environment, "MIRVALO_HELLO_TIMEOUT_MS"), each.expected) << '"' << each.text << '"';
    }
    // A variable that is not set reads the same as an unusable text, so callers have one case to
    // replace with a default.
    EXPECT_EQ(millisecondSetting({}, "MIRVALO_HELLO_TIMEOUT_MS"), std::nullopt);
}

TEST(SupervisorTimings, EnvironmentSetsThreeTimingsAndTheRestIsFixed)
{
    const SupervisorTimings defaults = SupervisorTimings::fromEnvironment(Environment{});
    EXPECT_EQ(defaults.helloTimeout, 10s);
    EXPECT_EQ(defaults.stopDeadline, 10s);
    EXPECT_EQ(defaults.healthInterval, 10s);
    EXPECT_EQ(defaults.termGrace, 2s);
    EXPECT_EQ(defaults.healthMissesForDegraded, 3);
    EXPECT_EQ(defaults.healthMissesForRestart, 6);

    // One variable of each kind: a usable value, a zero that counts as a value and not as "unset",
    // a text with a unit, and a name that has no effect, so termGrace stays at 2s.
    const SupervisorTimings set = SupervisorTimings::fromEnvironment(Environment{
        {"MIRVALO_HELLO_TIMEOUT_MS", "250"},
        {"MIRVALO_STOP_DEADLINE_MS", "0"},
        {"MIRVALO_HEALTH_INTERVAL_MS", "10s"},
        {"MIRVALO_TERM_GRACE_MS", "1"},
    });
    EXPECT_EQ(set.helloTimeout, 250ms);
    EXPECT_EQ(set.stopDeadline, 0ms);
    EXPECT_EQ(set.healthInterval, 10s) << "unusable: the default";
    EXPECT_EQ(set.termGrace, 2s);
}

TEST(SupervisorTimings, DeadlinesHoldAtTheClockLimits)
{
    using Clock = std::chrono::steady_clock;
    // Read once, so that both sides of each comparison start from the same instant.
    const Clock::time_point now = Clock::now();
    EXPECT_EQ(saturatingDeadline(now, 5s), now + 5s);
    // Added plainly, the longest duration would pass the end of the clock's signed range; the
    // deadline must stop at the last time point.
    EXPECT_EQ(saturatingDeadline(now, Nanos::max()), Clock::time_point::max());
    EXPECT_EQ(saturatingDeadline(now, -5s), now - 5s);
    EXPECT_EQ(saturatingSeconds(3), 3s);
    EXPECT_EQ(saturatingSeconds(std::numeric_limits<std::int64_t>::max()), Nanos::max());
}

} // namespace
} // namespace mirvalo
