/*
 * Pins the Base64 codec down from three sides: fixed vectors in both directions, round trips over
 * all byte values, and a list of malformed texts that decode must refuse.
 */
#include <gtest/gtest.h>

#include "MirvaloProtocol/Base64.h"

using namespace mirvalo;

namespace {

std::vector<std::uint8_t> bytesOf(std::string_view text)
{
    return {text.begin(), text.end()};
}

} // namespace

TEST(Base64, KnownVectorsBothWays)
{
    // Lengths 0 to 6 meet each padding form. The bytes FB FF split into 62, 63 and 60, which
    // brings '+' and '/' into the text.
    const std::pair<const char*, const char*> cases[] = {
        {"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xFB\xFF", "+/8="},
    };
    for (const auto& [plain, encoded] : cases) {
        SCOPED_TRACE(encoded);
        EXPECT_EQ(Base64::encode(bytesOf(plain)), encoded);
        EXPECT_EQ(Base64::decode(encoded), bytesOf(plain));
    }
}

TEST(Base64, EveryByteValueRoundTrips)
{
    std::vector<std::uint8_t> all;
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<std::uint8_t>(255 - i));
    // 256, 255 and 254 bytes leave remainders 1, 0 and 2 when divided by three, so the last group
    // ends with two, no and one padding characters.
    for (std::size_t length : {all.size(), all.size() - 1, all.size() - 2}) {
        const std::vector<std::uint8_t> bytes(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(length));
        EXPECT_EQ(Base64::decode(Base64::encode(bytes)), bytes);
    }
}

TEST(Base64, RefusesAnythingButStrictPaddedText)
{
    const char* cases[] = {
        "Zg",           // padding missing
        "Zg=",          // padding short
        "Zm9vYg",       // padding missing after whole groups
        "Z===",         // one character cannot make a byte
        "====",
        "Zg==Zm9v",     // padding before the end
        "Zm=v",
        "Zm9v\n",       // line break
        "Zm9v\r\nYmFy",
        "Zm9 v",        // blank
        " Zm9v",
        "Zm9-",         // URL-safe alphabet
        "Zm9_",
        "Zm9\xC3",      // not ASCII
        "Zm9v=",        // padding after a whole group
        "Zm9vYmFy====",
    };
    for (const char* text : cases) EXPECT_FALSE(Base64::decode(text)) << '"' << text << '"';
    // The explicit length keeps the NUL in the text; as a C string it would end after "Zm9" and
    // test a short group instead.
    EXPECT_FALSE(Base64::decode(std::string_view("Zm9\0", 4)));
}
