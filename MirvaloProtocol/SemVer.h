#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace mirvalo {

// A version "major.minor.patch" with an optional prerelease tag: everything after the first
// "-" of its text. There is no build metadata: a "+" belongs to the prerelease when it comes
// after the first "-" and makes the text invalid otherwise.
struct SemVer {
    std::int64_t major = 0;
    std::int64_t minor = 0;
    std::int64_t patch = 0;
    std::optional<std::string> prerelease;

    // The version a text spells, or nothing when it is not one. The text is not trimmed. Each
    // number may carry one "+" sign and leading zeros ("+1.02.3" is 1.2.3) and must fit a
    // signed 64-bit integer; a negative number refuses the text.
    static std::optional<SemVer> parse(std::string_view text);

    // "major.minor.patch" in plain decimal, then "-" and the prerelease when there is one.
    std::string description() const;

    friend bool operator==(const SemVer&, const SemVer&) = default;

    // Numbers first; with equal numbers a prerelease ranks below its release, and two
    // prereleases compare as whole texts by code point (rc.10 < rc.2, beta < rc).
    friend std::strong_ordering operator<=>(const SemVer& a, const SemVer& b) noexcept;
};

// A range of acceptable versions: an exact version ("1.2.3", "1.2" = 1.2.0, "1" = 1.0.0,
// "1.2.3-rc1"), ">=" a version, "^" a version, or a wildcard on the minor or patch part
// ("1.x", "1.4.x").
class VersionConstraint {
public:
    struct Exact {
        SemVer version;
        friend bool operator==(const Exact&, const Exact&) = default;
    };
    struct GreaterOrEqual {
        SemVer version;
        friend bool operator==(const GreaterOrEqual&, const GreaterOrEqual&) = default;
    };
    // Not below the version and the same major; on major 0 also the same minor.
    struct Caret {
        SemVer version;
        friend bool operator==(const Caret&, const Caret&) = default;
    };
    // The same major and, when given, the same minor; patch and prerelease do not matter.
    struct Wildcard {
        std::int64_t major = 0;
        std::optional<std::int64_t> minor;
        friend bool operator==(const Wildcard&, const Wildcard&) = default;
    };
    using Form = std::variant<Exact, GreaterOrEqual, Caret, Wildcard>;

    // The constraint a text spells, or nothing when it is not one. Blanks around the text
    // are removed first (never line breaks); what is left is `raw`.
    static std::optional<VersionConstraint> parse(std::string_view text);

    const std::string& raw() const noexcept { return raw_; }
    const Form& form() const noexcept { return form_; }

    bool isSatisfiedBy(const SemVer& version) const noexcept;

    // Two constraints are equal when their texts and forms are: ">=1" and ">=1.0.0" differ.
    friend bool operator==(const VersionConstraint&, const VersionConstraint&) = default;

private:
    VersionConstraint(std::string raw, Form form) : raw_(std::move(raw)), form_(std::move(form)) {}

    // "N", "N.M" or a whole version, blanks around it removed.
    static std::optional<SemVer> parseLoose(std::string_view text);

    std::string raw_;
    Form form_;
};

} // namespace mirvalo
