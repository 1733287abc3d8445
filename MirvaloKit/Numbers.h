#pragma once

// Numbers between the agent's JSON and the user's texts, the same in every process locale: the
// tray application's toolkit sets the locale from the environment, and under a decimal-comma
// locale `strtod` and `printf` would read and write "1,5".

#include <cmath>
#include <concepts>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace mirvalo::KitNumbers {

// `value` without its fraction (toward zero), held at the bounds of `Integer` when it lies
// beyond them; NaN gives 0. Every conversion of an agent's number to an integer field goes
// through here, so none is an undefined cast.
template <std::integral Integer>
Integer saturatingTruncation(double value) noexcept
{
    using Limits = std::numeric_limits<Integer>;
    if (std::isnan(value)) return 0;
    // Both bounds as doubles: the minimum is a power of two and exact, the maximum rounds up to
    // the next one, which is itself out of range.
    constexpr double lowest = static_cast<double>(Limits::min());
    constexpr double beyondHighest = static_cast<double>(Limits::max()) + 1.0;
    if (value <= lowest) return Limits::min();
    if (value >= beyondHighest) return Limits::max();
    return static_cast<Integer>(value);
}

// The whole of `text` read with the syntax of C's `strtod` in the C locale (a sign, a decimal
// point, exponents, hexadecimal forms), whatever the process locale. Nothing for a text that
// does not read to its end, for leading blanks (which `strtod` would skip) and for a result
// that is not finite ("nan", "inf", "1e400"): JSON cannot carry one.
std::optional<double> readNumber(std::string_view text);

// Decimal digits of a whole number whose magnitude is below 1e15, -0 as "0"; any other number
// as the shortest text that reads back as the same double, in exponent form when that text would
// have neither a decimal point nor an exponent (1234567890123456 is "1.234567890123456e+15").
std::string numberText(double value);

} // namespace mirvalo::KitNumbers
