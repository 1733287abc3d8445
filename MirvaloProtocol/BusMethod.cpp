/*
 * Converts the direction and dispatch enums to and from their texts, and answers questions about
 * the command table. Both name sets and the lookup read that one table, so a new row reaches them
 * without changes here.
 */
#include "MirvaloProtocol/BusMethod.h"

namespace mirvalo::CCCommandMethod {

std::string_view rawValue(Direction direction) noexcept
{
    // Any value other than ccToDevice comes out as "deviceToCC", so a new enumerator needs its own
    // branch here and in the parser below.
    return direction == Direction::ccToDevice ? "ccToDevice" : "deviceToCC";
}

std::optional<Direction> directionFromRawValue(std::string_view text) noexcept
{
    if (text == "ccToDevice") return Direction::ccToDevice;
    if (text == "deviceToCC") return Direction::deviceToCC;
    return std::nullopt;
}

std::string_view rawValue(Dispatch dispatch) noexcept
{
    return dispatch == Dispatch::platform ? "platform" : "service";
}

std::optional<Dispatch> dispatchFromRawValue(std::string_view text) noexcept
{
    if (text == "platform") return Dispatch::platform;
    if (text == "service") return Dispatch::service;
    return std::nullopt;
}

namespace {

    // The set holds views, not copies; they stay valid because the row names refer to string
    // literals.
    template <typename Keep>
    NameSet namesWhere(Keep keep)
    {
        NameSet names;
        for (const Spec& row : all)
            if (keep(row)) names.insert(row.name);
        return names;
    }

} // namespace

// Derived once, on first use; the initialisation of a local static is thread-safe.
const NameSet& ccToDeviceNames()
{
    static const NameSet names = namesWhere([](const Spec& row) { return row.direction == Direction::ccToDevice; });
    return names;
}

const NameSet& platformDispatchedNames()
{
    // Leaves out the three service rows, such as service.restart, and keeps the other eleven.
    static const NameSet names = namesWhere([](const Spec& row) {
        return row.direction == Direction::ccToDevice && row.dispatch == Dispatch::platform;
    });
    return names;
}

std::optional<Spec> spec(std::string_view name) noexcept
{
    for (const Spec& row : all)
        if (row.name == name) return row;
    return std::nullopt;
}

} // namespace mirvalo::CCCommandMethod
