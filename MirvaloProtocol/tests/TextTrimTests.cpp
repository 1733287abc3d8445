#include <string>

#include <gtest/gtest.h>

#include "MirvaloProtocol/TextTrim.h"

using namespace mirvalo;

TEST(TextTrim, RemovesSpacesTabsAndSpaceSeparatorsButNoLineBreaks)
{
    struct Case {
        std::string text;
        std::string trimmed;
    };
    const Case cases[] = {
        {"", ""},
        {"abc", "abc"},
        {"  a b\t", "a b"},
        {"\t \t", ""},
        {"\xc2\xa0x\xe2\x80\xaf", "x"},         // U+00A0 and U+202F
        {"\xe3\x80\x80x\xe1\x9a\x80", "x"},     // U+3000 and U+1680
        {"\xe2\x80\x8ax\xe2\x80\x80", "x"},     // U+200A and U+2000
        {" x\n ", "x\n"},
        {"\r\nx", "\r\nx"},
        {"x\xe2\x80\xa8", "x\xe2\x80\xa8"},     // U+2028, a line separator, stays
        {"\vx\f", "\vx\f"},
        {"\xc2\x85x", "\xc2\x85x"},             // U+0085, next line, stays
        {"\xe2\x80\x8bx", "\xe2\x80\x8bx"},     // U+200B, a zero-width space, is not a separator
        {std::string("\0x", 2), std::string("\0x", 2)},
        {"\xa0x\xc2", "\xa0x\xc2"},             // invalid UTF-8 is never blank
        {" \x80\xa0 ", "\x80\xa0"},
        {" \xe2\x80 ", "\xe2\x80"},             // a cut sequence
    };
    for (const Case& c : cases) {
        EXPECT_EQ(TextTrim::trim(c.text), c.trimmed) << '"' << c.text << '"';
        EXPECT_EQ(TextTrim::isBlank(c.text), c.trimmed.empty()) << '"' << c.text << '"';
    }
}
