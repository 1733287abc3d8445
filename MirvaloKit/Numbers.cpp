#include "MirvaloKit/Numbers.h"

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <locale.h>

namespace mirvalo::KitNumbers {

namespace {

// One C locale for the life of the process, made on first use.
locale_t cLocale() noexcept
{
    static const locale_t locale = ::newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(nullptr));
    return locale;
}

bool isLeadingBlank(char c) noexcept
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

} // namespace

std::optional<double> readNumber(std::string_view text)
{
    if (text.empty() || isLeadingBlank(text.front())) return std::nullopt;
    const locale_t locale = cLocale();
    if (locale == static_cast<locale_t>(nullptr)) return std::nullopt; // no memory for the locale
    // strtod_l needs a terminated text; an embedded NUL ends the reading short of the end.
    const std::string terminated(text);
    char* end = nullptr;
    const double value = ::strtod_l(terminated.c_str(), &end, locale);
    if (end != terminated.c_str() + terminated.size() || !std::isfinite(value)) return std::nullopt;
    return value;
}

std::string numberText(double value)
{
    char buffer[64];
    if (std::round(value) == value && std::fabs(value) < 1e15) {
        const auto result = std::to_chars(buffer, buffer + sizeof buffer, static_cast<std::int64_t>(value));
        return std::string(buffer, result.ptr);
    }
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    if (std::string_view(buffer, result.ptr).find_first_of(".e") == std::string_view::npos)
        result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    return std::string(buffer, result.ptr);
}

} // namespace mirvalo::KitNumbers
