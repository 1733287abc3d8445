/*
 * Parses and orders versions, and parses constraints and tests versions against them. Both parsers
 * rest on splitAtDots and readNumber and answer bad text with an empty optional. A constraint is
 * first classified by its operator or its ".x" ending; parseLoose then reads the version of every
 * form but the wildcard, filling missing parts with zeros. The test later visits the stored form
 * and relies on the ordering defined here.
 */
#include "MirvaloProtocol/SemVer.h"

#include <limits>
#include <vector>

#include "MirvaloProtocol/TextTrim.h"

namespace mirvalo {

namespace {

// A non-negative decimal number: one optional "+" or "-" sign, then ASCII digits only,
// leading zeros allowed, within the signed 64-bit range. "-0" reads as 0.
std::optional<std::int64_t> readNumber(std::string_view text) noexcept
{
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // Catches a lone sign as well as an empty piece, such as the middle one of "1..3".
    if (text.empty()) return std::nullopt;
    constexpr std::int64_t limit = std::numeric_limits<std::int64_t>::max();
    std::int64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const int digit = c - '0';
        // Tests before multiplying, because signed overflow is undefined. With value at
        // 922337203685477580, a next digit of 7 gives exactly the limit and passes, while 8 lowers
        // the quotient to 922337203685477579 and is refused.
        if (value > (limit - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    if (negative && value != 0) return std::nullopt;
    return value;
}

// The pieces between the dots, empty ones kept ("1..3" gives three).
std::vector<std::string_view> splitAtDots(std::string_view text)
{
    std::vector<std::string_view> pieces;
    for (;;) {
        const std::size_t dot = text.find('.');
        // Without a further dot, the position is npos and substr takes the whole rest. At least
        // one piece is therefore always returned, even for empty text, and callers may read
        // pieces[0] unchecked.
        pieces.push_back(text.substr(0, dot));
        if (dot == std::string_view::npos) return pieces;
        text.remove_prefix(dot + 1);
    }
}

} // namespace

std::optional<SemVer> SemVer::parse(std::string_view text)
{
    std::string_view core = text;
    std::optional<std::string> prerelease;
    // Cuts at the first dash, before the dots are split, so the prerelease may hold dashes and
    // dots of its own: "1.2.3-rc-1.2" gives 1.2.3 and "rc-1.2".
    if (const std::size_t dash = text.find('-'); dash != std::string_view::npos) {
        core = text.substr(0, dash);
        const std::string_view rest = text.substr(dash + 1);
        if (rest.empty()) return std::nullopt;
        prerelease = std::string(rest);
    }
    const std::vector<std::string_view> pieces = splitAtDots(core);
    if (pieces.size() != 3) return std::nullopt;
    const auto major = readNumber(pieces[0]);
    const auto minor = readNumber(pieces[1]);
    const auto patch = readNumber(pieces[2]);
    if (!major || !minor || !patch) return std::nullopt;
    return SemVer{*major, *minor, *patch, std::move(prerelease)};
}

std::string SemVer::description() const
{
    std::string text = std::to_string(major) + '.' + std::to_string(minor) + '.' + std::to_string(patch);
    if (prerelease) text += '-' + *prerelease;
    return text;
}

std::strong_ordering operator<=>(const SemVer& a, const SemVer& b) noexcept
{
    if (const auto order = a.major <=> b.major; order != 0) return order;
    if (const auto order = a.minor <=> b.minor; order != 0) return order;
    if (const auto order = a.patch <=> b.patch; order != 0) return order;
    // The operands are swapped so that a version without a prerelease ranks higher: 1.0.0-rc comes
    // before 1.0.0. When both lack one, the result is equal.
    if (!a.prerelease || !b.prerelease) return b.prerelease.has_value() <=> a.prerelease.has_value();
    // std::string compares its bytes as unsigned values, which for UTF-8 is code point order.
    const int order = a.prerelease->compare(*b.prerelease);
    return order < 0 ? std::strong_ordering::less
         : order > 0 ? std::strong_ordering::greater
                     : std::strong_ordering::equal;
}

std::optional<VersionConstraint> VersionConstraint::parse(std::string_view text)
{
    const std::string_view raw = TextTrim::trim(text);
    auto make = [&](Form form) { return VersionConstraint(std::string(raw), std::move(form)); };

    // The operators are tested before the ".x" ending, so ">=1.x" goes to parseLoose and fails on
    // the "x" instead of becoming a wildcard.
    if (raw.starts_with(">=")) {
        if (auto version = parseLoose(raw.substr(2))) return make(GreaterOrEqual{std::move(*version)});
        return std::nullopt;
    }
    if (raw.starts_with('^')) {
        if (auto version = parseLoose(raw.substr(1))) return make(Caret{std::move(*version)});
        return std::nullopt;
    }
    if (raw.ends_with(".x")) {
        // Dropping ".x" leaves one or two numbers: "1.x" fixes the major alone, "1.2.x" the minor
        // as well. A bare ".x" leaves an empty piece, which readNumber refuses.
        const std::vector<std::string_view> pieces = splitAtDots(raw.substr(0, raw.size() - 2));
        if (pieces.size() > 2) return std::nullopt;
        const auto major = readNumber(pieces[0]);
        if (!major) return std::nullopt;
        if (pieces.size() == 1) return make(Wildcard{*major, std::nullopt});
        const auto minor = readNumber(pieces[1]);
        if (!minor) return std::nullopt;
        return make(Wildcard{*major, *minor});
    }
    // A bare version is exact even when shortened: "1.2" means 1.2.0, not any 1.2 release.
    if (auto version = parseLoose(raw)) return make(Exact{std::move(*version)});
    return std::nullopt;
}

std::optional<SemVer> VersionConstraint::parseLoose(std::string_view text)
{
    text = TextTrim::trim(text);
    // The dots are counted over the whole text, prerelease included, so "1.2.3-rc.1" is
    // refused here although it is a valid version.
    const std::vector<std::string_view> pieces = splitAtDots(text);
    // Only the three-piece form can carry a prerelease, as in "1.2.3-rc"; in "1.2-rc" the piece
    // "2-rc" is not a number and fails.
    if (pieces.size() == 3) return SemVer::parse(text);
    if (pieces.size() > 3) return std::nullopt;
    const auto major = readNumber(pieces[0]);
    if (!major) return std::nullopt;
    if (pieces.size() == 1) return SemVer{*major, 0, 0, std::nullopt};
    const auto minor = readNumber(pieces[1]);
    if (!minor) return std::nullopt;
    return SemVer{*major, *minor, 0, std::nullopt};
}

bool VersionConstraint::isSatisfiedBy(const SemVer& version) const noexcept
{
    struct Test {
        const SemVer& v;
        bool operator()(const Exact& form) const { return v == form.version; }
        // The bound follows the prerelease order, so ">=1.0.0" refuses 1.0.0-rc.
        bool operator()(const GreaterOrEqual& form) const { return !(v < form.version); }
        bool operator()(const Caret& form) const
        {
            const SemVer& c = form.version;
            // Major 0 pins the minor too: "^1.2.3" accepts 1.9.0 but not 2.0.0, while "^0.2.3"
            // accepts 0.2.9 but not 0.3.0.
            return !(v < c) && v.major == c.major && (c.major != 0 || v.minor == c.minor);
        }
        bool operator()(const Wildcard& form) const
        {
            // Patch and prerelease are ignored, so "1.2.x" accepts 1.2.0-rc.
            return v.major == form.major && (!form.minor || v.minor == *form.minor);
        }
    };
    return std::visit(Test{version}, form_);
}

} // namespace mirvalo
