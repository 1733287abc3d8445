/*
 * Decodes the agent's link status from a JSON payload: the state decides whether there is a report
 * at all, and the other members fall back to their defaults.
 */
#include "MirvaloKit/CCStatusReport.h"

#include <array>

#include "MirvaloKit/LenientReading.h"
#include "MirvaloKit/Numbers.h"

namespace mirvalo {

namespace {

// In the order of the cases.
constexpr std::array<std::string_view, 4> linkStateNames = {"idle", "connecting", "connected", "disconnected"};

} // namespace

// The enumerator is the index into the table that fromPayload searches the other way round, so a
// new state needs its name at the same position.
std::string_view rawValue(CCStatusReport::LinkState state) noexcept
{
    return linkStateNames[static_cast<std::size_t>(state)];
}

std::optional<CCStatusReport> CCStatusReport::fromPayload(const JSONValue& payload)
{
    const std::optional<LinkState> state = LenientReading::named<LinkState>(payload, "state", linkStateNames);
    if (!state) return std::nullopt;
    CCStatusReport report;
    report.state = *state;
    // For example, 12.9 is stored as 12.
    if (const std::optional<double> queued = LenientReading::number(payload, "queuedEvents"))
        report.queuedEvents = KitNumbers::saturatingTruncation<std::int64_t>(*queued);
    report.lastHeartbeat = LenientReading::optionalString(payload, "lastHeartbeat");
    return report;
}

std::optional<CCStatusReport> CCStatusReport::fromPayload(const std::optional<JSONValue>& payload)
{
    if (!payload) return std::nullopt;
    return fromPayload(*payload);
}

} // namespace mirvalo
