#pragma once

// Reading the agent's answers leniently: a member that is missing or of another type is not
// an error, it gives nothing and the caller takes its fallback.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "MirvaloProtocol/JSONValue.h"

namespace mirvalo::LenientReading {

// The member under `key` when it is a string.
inline const std::string* string(const JSONValue& object, std::string_view key) noexcept
{
    const JSONValue* member = object.find(key);
    return member ? member->stringValue() : nullptr;
}

inline std::optional<std::string> optionalString(const JSONValue& object, std::string_view key)
{
    const std::string* text = string(object, key);
    return text ? std::optional<std::string>(*text) : std::nullopt;
}

// The member under `key` when it is a number.
inline std::optional<double> number(const JSONValue& object, std::string_view key) noexcept
{
    const JSONValue* member = object.find(key);
    return member ? member->numberValue() : std::nullopt;
}

// The case of `Enum` whose name, in a table indexed by the cases, is exactly the string member
// under `key` (letter case included).
template <typename Enum, std::size_t count>
std::optional<Enum> named(const JSONValue& object, std::string_view key,
                          const std::array<std::string_view, count>& names) noexcept
{
    const std::string* text = string(object, key);
    if (!text) return std::nullopt;
    for (std::size_t i = 0; i < count; ++i)
        if (names[i] == *text) return static_cast<Enum>(i);
    return std::nullopt;
}

} // namespace mirvalo::LenientReading
