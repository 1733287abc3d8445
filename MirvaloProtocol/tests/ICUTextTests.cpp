#include <gtest/gtest.h>

#include "MirvaloProtocol/ICUText.h"

using namespace mirvalo;

TEST(ICUText, CountsGraphemeClusters)
{
    struct Case {
        const char* text;
        std::size_t expected;
    };
    const Case cases[] = {
        {"", 0},
        {"abc", 3},
        {"a\r\nb", 3},                                // CR LF is one cluster
        {"a\n\rb", 4},                                // LF CR is two
        {"a\xc3\xb1o", 3},                            // "año", precomposed
        {"an\xcc\x83o", 3},                           // "año" with a combining tilde
        {"\xf0\x9f\x92\xa9\xf0\x9f\x92\xa9", 2},      // two code points outside the BMP
        {"\xf0\x9f\x87\xaa\xf0\x9f\x87\xb8", 1},      // a flag: two regional indicators
        {"\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7", 1}, // woman ZWJ girl
        {"\xed\x95\x9c\xea\xb8\x80", 2},              // two precomposed Hangul syllables
    };
    for (const Case& c : cases) EXPECT_EQ(ICUText::graphemeCount(c.text), c.expected) << '"' << c.text << '"';
}

TEST(ICUText, NormalisesToNFC)
{
    struct Case {
        const char* text;
        const char* expected;
    };
    const Case cases[] = {
        {"", ""},
        {"abc", "abc"},
        {"an\xcc\x83o", "a\xc3\xb1o"},       // n + combining tilde composes to U+00F1
        {"a\xc3\xb1o", "a\xc3\xb1o"},        // already composed
        {"\xe2\x84\xab", "\xc3\x85"},        // ANGSTROM SIGN is canonically U+00C5
        {"\xef\xac\x81", "\xef\xac\x81"},   // the ligature fi is only a compatibility form
        {"a\xff" "b", "a\xef\xbf\xbd" "b"},  // an invalid byte reads as U+FFFD
    };
    for (const Case& c : cases) EXPECT_EQ(ICUText::nfc(c.text), c.expected) << '"' << c.text << '"';
}

TEST(ICUText, RefusesPatternsThatAreNotICUSyntax)
{
    EXPECT_EQ(ICUText::Regex::compile("("), nullptr);
    EXPECT_EQ(ICUText::Regex::compile("[a-"), nullptr);
    EXPECT_EQ(ICUText::Regex::compile("a{2,1}"), nullptr);
    EXPECT_NE(ICUText::Regex::compile(R"(^\p{Letter}+$)"), nullptr);
    EXPECT_NE(ICUText::Regex::compile(""), nullptr);
}

TEST(ICUText, SearchFindsAMatchAnywhereAndMatchesWholeCoversTheText)
{
    const auto digits = ICUText::Regex::compile("[0-9]+");
    ASSERT_TRUE(digits);
    EXPECT_TRUE(digits->search("ab12"));
    EXPECT_FALSE(digits->matchesWhole("ab12"));
    EXPECT_TRUE(digits->matchesWhole("12"));

    // ICU's "$" also matches before a final line break: a search accepts such a text, a
    // whole-text match does not.
    const auto anchored = ICUText::Regex::compile("^[a-z]+$");
    ASSERT_TRUE(anchored);
    EXPECT_TRUE(anchored->search("abc\n"));
    EXPECT_FALSE(anchored->matchesWhole("abc\n"));
    EXPECT_FALSE(anchored->search("abc\nd"));

    // No options: case-sensitive, and "." stops at line breaks.
    EXPECT_FALSE(anchored->search("ABC"));
    const auto dot = ICUText::Regex::compile("^a.b$");
    ASSERT_TRUE(dot);
    EXPECT_TRUE(dot->search("a\xc3\xb1" "b"));
    EXPECT_FALSE(dot->search("a\nb"));

    // Texts are UTF-8 and may hold NUL.
    const auto nul = ICUText::Regex::compile(R"(^a\x{0}b$)");
    ASSERT_TRUE(nul);
    EXPECT_TRUE(nul->matchesWhole(std::string_view("a\0b", 3)));
}

// A pattern that backtracks exponentially on a text gives up instead of holding the thread for
// hours: no match. Long texts that match in linear time still match.
TEST(ICUText, AMatchThatWouldTakeTooLongGivesUp)
{
    const auto nested = ICUText::Regex::compile("^(a+)+$");
    ASSERT_TRUE(nested);
    const std::string unlucky = std::string(64, 'a') + "!";
    EXPECT_FALSE(nested->search(unlucky));
    EXPECT_FALSE(nested->matchesWhole(unlucky));
    EXPECT_TRUE(nested->matchesWhole(std::string(64, 'a')));

    const auto letters = ICUText::Regex::compile("^[a-z]+$");
    ASSERT_TRUE(letters);
    EXPECT_TRUE(letters->search(std::string(1000000, 'x')));
    EXPECT_TRUE(letters->matchesWhole(std::string(1000000, 'x')));
}
