/*
 * Checks how version and constraint texts are parsed, ordered and matched against each other.
 * Versions are parsed strictly and need three numbers, while constraints trim blanks, accept
 * shorter numbers and end up in one of four forms. The matching tests build on both parsers
 * through two helpers that turn an unreadable table entry into a reported failure. Ordering
 * matters beyond its own test, since the lower bounds of constraints depend on where prereleases
 * rank.
 */
#include <optional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "MirvaloProtocol/SemVer.h"

namespace mirvalo {
// GoogleTest finds this function through argument-dependent lookup, so it must stay in the
// namespace of SemVer. With it, a failed comparison prints the version as text.
void PrintTo(const SemVer& version, std::ostream* out)
{
    *out << version.description();
}
} // namespace mirvalo

using namespace mirvalo;

namespace {

// A text that does not parse is recorded as a failure and the test goes on with a default version,
// so a mistyped entry does not end in access to an empty optional.
SemVer version(const char* text)
{
    const std::optional<SemVer> parsed = SemVer::parse(text);
    if (!parsed) ADD_FAILURE() << "not a version: " << text;
    return parsed.value_or(SemVer{});
}

VersionConstraint constraint(const char* text)
{
    std::optional<VersionConstraint> parsed = VersionConstraint::parse(text);
    if (!parsed) {
        ADD_FAILURE() << "not a constraint: " << text;
        return *VersionConstraint::parse("0.0.0");
    }
    return *parsed;
}

} // namespace

TEST(SemVer, ParsesNumbersAndPrerelease)
{
    struct Case {
        const char* text;
        SemVer expected;
        const char* description;
    };
    // What follows the first "-" becomes the prerelease unchanged, including further dashes, a "+"
    // part or a leading blank. The numbers are stored as integers, which is why "01.002.3" is
    // written back as "1.2.3". The largest number accepted is 9223372036854775807, the top of the
    // signed 64-bit range.
    const Case cases[] = {
        {"1.2.3", {1, 2, 3, std::nullopt}, "1.2.3"},
        {"0.0.0", {0, 0, 0, std::nullopt}, "0.0.0"},
        {"1.2.3-rc.1", {1, 2, 3, "rc.1"}, "1.2.3-rc.1"},
        {"1.2.3-rc-2", {1, 2, 3, "rc-2"}, "1.2.3-rc-2"},
        {"1.2.3-rc.1+b7", {1, 2, 3, "rc.1+b7"}, "1.2.3-rc.1+b7"},
        {"1.2.3- x", {1, 2, 3, " x"}, "1.2.3- x"},
        // Signs and leading zeros are read, and not written back.
        {"01.002.3", {1, 2, 3, std::nullopt}, "1.2.3"},
        {"+1.2.3", {1, 2, 3, std::nullopt}, "1.2.3"},
        {"1.+2.+03", {1, 2, 3, std::nullopt}, "1.2.3"},
        {"9223372036854775807.0.1", {9223372036854775807, 0, 1, std::nullopt}, "9223372036854775807.0.1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::optional<SemVer> parsed = SemVer::parse(c.text);
        // Stops before the dereference below; the rows after a failed one are then not checked.
        ASSERT_TRUE(parsed);
        EXPECT_EQ(*parsed, c.expected);
        EXPECT_EQ(parsed->description(), c.description);
    }
}

TEST(SemVer, RefusesTextsThatAreNotVersions)
{
    // One "+" in front of a number is read, but two, or one with no digit after it, are refused. A
    // "-" with nothing behind it is refused too, so parsing yields either a prerelease with text
    // or none.
    const char* const refused[] = {
        "", "1.2", "1.2.3.4", "1..3", ".1.2", "1.2.", "1.2.3-", "-1.2.3", "V1.2.3",
        "1.2.3+b7",             // a "+" before any "-" is not build metadata
        "1.2.x", "1.2.*",
        " 1.2.3", "1.2.3 ", "\t1.2.3", "1.2.3\n", // versions are not trimmed
        "12345678901234567890.0.0", "9223372036854775808.0.0", // beyond the signed 64-bit range
        "++1.2.3", "+-1.2.3", "+.2.3", "1.2.3a", "1.2. 3", "1_0.2.3", "1.2.3\xd9\xa3",
        "1.2.\xd9\xa3", // an Arabic-Indic digit is not a digit here
    };
    for (const char* text : refused) EXPECT_FALSE(SemVer::parse(text)) << '"' << text << '"';
}

// Numbers compare as numbers, so 1.2.0 is below 1.10.0, but a prerelease compares character by
// character: "rc.10" is below "rc.2" because 1 sorts before 2. For the same reason "0" is below
// "01", and "01" below "1". A version without a prerelease ranks above the prereleases of the same
// numbers.
TEST(SemVer, OrdersPrereleasesAsWholeTexts)
{
    // Each version ranks strictly below the next.
    const char* const ascending[] = {
        "0.9.99", "1.0.0-alpha", "1.0.0-beta", "1.0.0-rc.10", "1.0.0-rc.2", "1.0.0", "1.0.1-rc",
        "1.0.1", "1.2.0", "1.10.0", "2.0.0-0", "2.0.0-01", "2.0.0-1", "2.0.0",
    };
    const std::size_t count = std::size(ascending);
    // Takes each pair in both directions and each version with itself, 196 pairs for 14 texts, so
    // the five operators must agree with the positions in the list. Two spellings of one version
    // cannot both be listed, as equality is expected only where i equals j.
    for (std::size_t i = 0; i < count; ++i) {
        for (std::size_t j = 0; j < count; ++j) {
            const SemVer a = version(ascending[i]);
            const SemVer b = version(ascending[j]);
            SCOPED_TRACE(std::string(ascending[i]) + " vs " + ascending[j]);
            EXPECT_EQ(a < b, i < j);
            EXPECT_EQ(a <= b, i <= j);
            EXPECT_EQ(a > b, i > j);
            EXPECT_EQ(a >= b, i >= j);
            EXPECT_EQ(a == b, i == j);
        }
    }
}

TEST(SemVer, EqualityComparesAllFourFields)
{
    EXPECT_EQ(version("1.0.0"), version("001.0.0"));
    EXPECT_FALSE(version("1.0.0") < version("1.0.0"));
    EXPECT_NE(version("1.0.0"), version("1.0.0-rc"));
    // An empty prerelease is not the same as none. Only code can build this value, because the
    // parser refuses a trailing "-".
    EXPECT_NE((SemVer{1, 0, 0, std::nullopt}), (SemVer{1, 0, 0, ""}));
    // A prerelease compares by code point, so a non-ASCII tag sorts after every ASCII one.
    EXPECT_LT(version("1.0.0-z"), version("1.0.0-\xc3\xa9"));
}

TEST(VersionConstraint, ParsesEachForm)
{
    using C = VersionConstraint;
    struct Case {
        const char* text;
        // The text after trimming. Blanks behind an operator and leading zeros stay in it, even
        // though the form no longer shows them.
        const char* raw;
        C::Form form;
    };
    // Missing numbers are filled with zeros, so "1.2" becomes exactly 1.2.0 and not a range. A
    // wildcard keeps the major number and, when given, the minor. The literal with U+00A0 is split
    // because the digit 1 after the hex escape would otherwise be read as part of it.
    const Case cases[] = {
        {"1.2.3", "1.2.3", C::Exact{{1, 2, 3, std::nullopt}}},
        {" \t1.2.3\t ", "1.2.3", C::Exact{{1, 2, 3, std::nullopt}}},
        {"\xc2\xa0" "1.2.3\xe3\x80\x80", "1.2.3", C::Exact{{1, 2, 3, std::nullopt}}}, // U+00A0, U+3000
        {"1.2", "1.2", C::Exact{{1, 2, 0, std::nullopt}}},
        {"1", "1", C::Exact{{1, 0, 0, std::nullopt}}},
        {"1.2.3-rc1", "1.2.3-rc1", C::Exact{{1, 2, 3, "rc1"}}},
        {"+01.2", "+01.2", C::Exact{{1, 2, 0, std::nullopt}}},
        {">=1.2", ">=1.2", C::GreaterOrEqual{{1, 2, 0, std::nullopt}}},
        {">= 1.2.3", ">= 1.2.3", C::GreaterOrEqual{{1, 2, 3, std::nullopt}}},
        {">= 1", ">= 1", C::GreaterOrEqual{{1, 0, 0, std::nullopt}}},
        {">=1.0.0-beta", ">=1.0.0-beta", C::GreaterOrEqual{{1, 0, 0, "beta"}}},
        {"^0.4", "^0.4", C::Caret{{0, 4, 0, std::nullopt}}},
        {"^ 2", "^ 2", C::Caret{{2, 0, 0, std::nullopt}}},
        {"^1.2.3", "^1.2.3", C::Caret{{1, 2, 3, std::nullopt}}},
        {"2.x", "2.x", C::Wildcard{2, std::nullopt}},
        {"2.5.x", "2.5.x", C::Wildcard{2, 5}},
        {" 02.x ", "02.x", C::Wildcard{2, std::nullopt}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::optional<VersionConstraint> parsed = VersionConstraint::parse(c.text);
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->raw(), c.raw);
        EXPECT_EQ(parsed->form(), c.form);
    }
}

TEST(VersionConstraint, RefusesTextsThatAreNotConstraints)
{
    // The x must be lowercase, come last, follow one or two numbers and stand without an operator.
    // A prerelease needs all three numbers before it, so "1.2-beta" fails where "1.2.3-rc1" is
    // read.
    const char* const refused[] = {
        "", " \t", ">=", "^", "*", "x", ".x", "1.*", "1.X", "1.x.x", "1.2.3.x", "1..x", "-1.x",
        "~1.2.3", "=1.2.3", "<2.0.0", ">1.0.0", "1.2.3 - 2.0.0", "1.2.3 || 2.0.0",
        "1.2.3-rc.1",   // the dot of the prerelease makes four pieces
        "1.2-beta", "-1", "1.2.3.4", "1..3", ">=1.2.3.4", "^1.x", ">=1.x",
        "1.2.3\n", "\n1.2.3", "1.2.3\r\n", // line breaks are not blanks
        "1.2.3\xe2\x80\xa8",               // nor is U+2028, the line separator
        "99999999999999999999",
    };
    for (const char* text : refused) EXPECT_FALSE(VersionConstraint::parse(text)) << '"' << text << '"';
}

TEST(VersionConstraint, SatisfiedVersions)
{
    struct Case {
        const char* constraint;
        const char* version;
        bool satisfied;
    };
    // The upper end of a caret goes by the numbers, not by the version order: 2.0.0-alpha ranks
    // below 2.0.0 and still falls outside "^1.2.0", because its major is 2. The lower end does use
    // the order, so 1.2.0-beta is refused. A wildcard has no such lower bound, and "1.x" takes
    // 1.0.0-alpha.
    const Case cases[] = {
        // Exact forms of short texts are pinned; the prerelease must match too.
        {"1", "1.0.0", true},
        {"1", "1.0.1", false},
        {"1", "1.2.0", false},
        {"1.2", "1.2.0", true},
        {"1.2", "1.2.1", false},
        {"1.2.3-rc1", "1.2.3-rc1", true},
        {"1.2.3-rc1", "1.2.3", false},
        {"1.2.3", "1.2.3-rc1", false},
        // Wildcards ignore patch and prerelease.
        {"1.x", "1.0.0", true},
        {"1.x", "1.99.3", true},
        {"1.x", "1.0.0-alpha", true},
        {"1.x", "2.0.0", false},
        {"1.x", "0.9.9", false},
        {"1.4.x", "1.4.0", true},
        {"1.4.x", "1.4.7-rc", true},
        {"1.4.x", "1.5.0", false},
        {"1.4.x", "1.3.9", false},
        // A prerelease of the lower bound is below it; one of a higher version is inside.
        {">=1.2.0", "1.2.0", true},
        {">=1.2.0", "3.0.0", true},
        {">=1.2.0", "1.2.1-rc", true},
        {">=1.2.0", "1.2.0-rc1", false},
        {">=1.2.0", "1.1.9", false},
        {">=1.0.0-beta", "1.0.0-beta", true},
        {">=1.0.0-beta", "1.0.0-alpha", false},
        {">=1.0.0-beta", "1.0.0", true},
        {"^1.2.0", "1.2.0", true},
        {"^1.2.0", "1.9.9", true},
        {"^1.2.0", "1.3.0-beta", true},
        {"^1.2.0", "1.2.0-beta", false},
        {"^1.2.0", "1.1.9", false},
        {"^1.2.0", "2.0.0", false},
        {"^1.2.0", "2.0.0-alpha", false},
        // On major 0 the caret fixes the minor and lets the patch rise, even on 0.0.
        {"^0.4.1", "0.4.1", true},
        {"^0.4.1", "0.4.9", true},
        {"^0.4.1", "0.4.0", false},
        {"^0.4.1", "0.5.0", false},
        {"^0.4", "0.4.0", true},
        {"^0.0.3", "0.0.3", true},
        {"^0.0.3", "0.0.7", true},
        {"^0.0.3", "0.0.2", false},
        {"^0.0.3", "0.1.0", false},
        {"^ 2", "2.9.0", true},
        {"^ 2", "3.0.0", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(constraint(c.constraint).isSatisfiedBy(version(c.version)), c.satisfied)
            << c.constraint << " with " << c.version;
    }
}

TEST(VersionConstraint, EqualityComparesTextAndForm)
{
    // Both admit the same versions and have the same form, but their texts differ, so equality
    // does not tell whether two constraints mean the same.
    EXPECT_NE(constraint(">=1"), constraint(">=1.0.0"));
    EXPECT_EQ(constraint(">=1"), constraint("  >=1 "));
    EXPECT_NE(constraint("1.x"), constraint("1.0.x"));
}
