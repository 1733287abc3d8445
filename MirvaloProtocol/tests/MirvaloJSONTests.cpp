/*
 * Pins down the JSON reader and writer: the canonical bytes, the indented form, number and string
 * spelling, refused input and date texts. Two reading paths are covered, decode() into JSONValue
 * and parse() into a Boost.JSON tree, and encode() accepts both. Several tests feed written text
 * back through a reader, because the bytes must stay the same after a round trip. One test takes
 * its cases from the table of examples in CANONICAL_JSON.md.
 */
#include <chrono>
#include <limits>
#include <sstream>
#include <string>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "MirvaloProtocol/MirvaloJSON.h"
#include "tests/support/TemporaryFolder.h"

using namespace mirvalo;
using namespace std::chrono;

namespace {

// Returns the error text, or an empty string if decoding worked. Only DecodingError is caught, so
// an exception of another type escapes and fails the test.
std::string decodeFailure(std::string_view text)
{
    try {
        MirvaloJSON::decode(text);
    } catch (const DecodingError& error) {
        return error.description();
    }
    return "";
}

} // namespace

TEST(MirvaloJSON, DecodesEachKind)
{
    EXPECT_EQ(MirvaloJSON::decode("true").kind(), JSONValue::Kind::boolean);
    EXPECT_EQ(MirvaloJSON::decode("1").kind(), JSONValue::Kind::number);
    EXPECT_EQ(MirvaloJSON::decode("null").kind(), JSONValue::Kind::null);
    // One "ñ" is typed directly and the other as an escape; both must end up as the same two UTF-8
    // bytes.
    EXPECT_EQ(*MirvaloJSON::decode(R"("añ\u00f1")").stringValue(), "añ\xC3\xB1");
    // The largest unsigned 64-bit integer has no exact double, so the value is rounded to 2^64,
    // and so is the literal it is compared with.
    EXPECT_EQ(*MirvaloJSON::decode("18446744073709551615").numberValue(), 18446744073709551615.0);
}

TEST(MirvaloJSON, CanonicalBytesOfNestedObjects)
{
    JSONValue::Object inner;
    inner.emplace("b", JSONValue(1.0));
    inner.emplace("a", JSONValue("x/y"));
    JSONValue::Object outer;
    // Negative zero is written as plain 0, and 1.0 in the inner object as 1.
    outer.emplace("z", JSONValue(JSONValue::Array{JSONValue(inner), JSONValue(2.5), JSONValue(-0.0)}));
    outer.emplace("Z", JSONValue("canción"));
    outer.emplace("é", JSONValue());
    outer.emplace("a", JSONValue(false));
    // Keys come out in byte order whatever the insertion order: "Z" (0x5A), "a", "z", then "é",
    // whose first byte is above ASCII. The slash is escaped, but letters outside ASCII are not.
    EXPECT_EQ(MirvaloJSON::encode(JSONValue(outer)),
              R"({"Z":"canción","a":false,"z":[{"a":"x\/y","b":1},2.5,0],"é":null})");
}

TEST(MirvaloJSON, IndentedTextIsTheSameValueOneMemberPerLine)
{
    const JSONValue value = MirvaloJSON::decode(R"({"b":[1,{"x/":"ñ"},[]],"a":{},"c":2.5})");
    // Two spaces per level and a space on both sides of the colon. Empty objects and arrays stay
    // on one line, and there is no final line break.
    EXPECT_EQ(MirvaloJSON::encodeIndented(value), "{\n"
                                                  "  \"a\" : {},\n"
                                                  "  \"b\" : [\n"
                                                  "    1,\n"
                                                  "    {\n"
                                                  "      \"x\\/\" : \"ñ\"\n"
                                                  "    },\n"
                                                  "    []\n"
                                                  "  ],\n"
                                                  "  \"c\" : 2.5\n"
                                                  "}");
    EXPECT_EQ(MirvaloJSON::decode(MirvaloJSON::encodeIndented(value)), value);
    // Scalars have nothing to indent, so both writers must agree on them.
    for (const char* scalar : {"\"a/b\"", "3", "true", "null"}) {
        const JSONValue single = MirvaloJSON::decode(scalar);
        EXPECT_EQ(MirvaloJSON::encodeIndented(single), MirvaloJSON::encode(single));
    }
    // The indented writer must refuse non-finite numbers just as the canonical one does.
    const JSONValue infinite(JSONValue::Array{JSONValue(std::numeric_limits<double>::infinity())});
    EXPECT_THROW(MirvaloJSON::encodeIndented(infinite), EncodingError);
}

TEST(MirvaloJSON, TreeWriterSortsKeysAndKeepsIntegers)
{
    // These integers sit at the limits of the 64-bit types. Passing them through a double would
    // turn 9223372036854775807 into 9223372036854775808, so the tree writer has to print them as
    // integers.
    const boost::json::value tree = MirvaloJSON::parse(
        R"({"b":9223372036854775807,"a":{"y":18446744073709551615,"x":-9223372036854775808},"c":1.0})");
    EXPECT_EQ(MirvaloJSON::encode(tree),
              R"({"a":{"x":-9223372036854775808,"y":18446744073709551615},"b":9223372036854775807,"c":1})");
}

TEST(MirvaloJSON, NumberForms)
{
    struct Case {
        double value;
        const char* text;
    };
    // The shorter spelling is chosen, and exponents have at least two digits. 0.001 and 1e-03 both
    // take five characters, so the plain form wins; 0.0001 takes six against five for 1e-04, so
    // the exponent form does.
    const Case cases[] = {
        {1.0, "1"},
        {-0.0, "0"},
        {9007199254740991.0, "9007199254740991"},
        {9007199254740992.0, "9007199254740992"},
        {1e16, "1e+16"},
        {1.5e-7, "1.5e-07"},
        {0.1, "0.1"},
        {-2.5, "-2.5"},
        // The plain form wins ties with the exponent form, and at 2^53 or more it is the exact
        // integer, not the shortest digits padded with zeros.
        {0.001, "0.001"},
        {1e-4, "1e-04"},
        {5e-324, "5e-324"},
        {6.596331036598506e18, "6596331036598506496"},
        {-1.2345678901234568e17, "-123456789012345680"},
        {1e17, "1e+17"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
    };
    for (const Case& c : cases) EXPECT_EQ(MirvaloJSON::encode(JSONValue(c.value)), c.text) << c.text;
    // Infinity and NaN have no JSON spelling. They are placed inside an array to show that the
    // check reaches nested values.
    for (double bad : {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                       std::numeric_limits<double>::quiet_NaN()})
        EXPECT_THROW(MirvaloJSON::encode(JSONValue(JSONValue::Array{JSONValue(bad)})), EncodingError);
}

// Outside signers build their writers from CANONICAL_JSON.md: each of its examples must be
// exactly what ours writes.
TEST(MirvaloJSON, TheDocumentedExamplesAreWhatTheWriterWrites)
{
    const std::string document = testsupport::readFile(MIRVALO_SOURCE_DIR "/MirvaloProtocol/CANONICAL_JSON.md");
    // If the heading is missing, find() gives npos and substr() throws, so a renamed section fails
    // the test.
    const std::string table = document.substr(document.find("\nExamples:\n"));
    std::size_t rows = 0;
    std::istringstream lines(table);
    for (std::string line; std::getline(lines, line);) {
        // | `value` | `canonical bytes` |
        if (line.rfind("| `", 0) != 0) continue;
        const auto valueEnd = line.find("` | `");
        ASSERT_NE(valueEnd, std::string::npos) << line;
        // The opening "| `" is three characters long, so the value starts at index 3.
        const std::string value = line.substr(3, valueEnd - 3);
        // The separator is five characters long. For "| `1.0` | `1` |" valueEnd is 6, the bytes
        // start at 11 and the last "` |" is at 12, which leaves a length of 1. rfind() keeps any
        // earlier match inside the bytes from ending them too soon.
        const std::string bytes = line.substr(valueEnd + 5, line.rfind("` |") - valueEnd - 5);
        EXPECT_EQ(MirvaloJSON::encode(MirvaloJSON::decode(value)), bytes) << line;
        ++rows;
    }
    // Without a minimum, a change in the table layout would match no rows and the test would pass
    // without checking anything.
    EXPECT_GE(rows, 6u);
}

// Both readers give the nearest double to a number's text, so that what the writer wrote reads
// back as the same number: signatures over re-encoded records depend on it.
TEST(MirvaloJSON, NumbersReadCorrectlyRounded)
{
    struct Case {
        const char* text;
        double nearest;
    };
    // Hexadecimal literals state the expected double exactly, without relying on the compiler's
    // own decimal rounding. The third and fourth texts are different decimals with the same
    // nearest double, and the last is the smallest positive subnormal.
    const Case cases[] = {
        {"13.387664401253275", 0x1.ac67bf2ca6998p+3},
        {"2.497779234167095e-12", 0x1.5f87fb2484ed9p-39},
        {"8.222222222222222e+71", 0x1.dc87ab40b254cp+238},
        {"822222222222222222222222222222222222222222222222222322222222222222222222", 0x1.dc87ab40b254cp+238},
        {"4.9e-324", 0x0.0000000000001p-1022},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(*MirvaloJSON::decode(c.text).numberValue(), c.nearest) << c.text;
        // as_double() also checks the kind: even the long text without a point or exponent must be
        // held as a double in the tree.
        EXPECT_EQ(MirvaloJSON::parse(c.text).as_double(), c.nearest) << c.text;
        // The written text must read back as the same double, and the tree path must reproduce
        // that text byte for byte.
        const std::string written = MirvaloJSON::encode(JSONValue(c.nearest));
        EXPECT_EQ(*MirvaloJSON::decode(written).numberValue(), c.nearest) << written;
        EXPECT_EQ(MirvaloJSON::encode(MirvaloJSON::parse(written)), written);
    }
}

TEST(MirvaloJSON, StringEscapes)
{
    EXPECT_EQ(MirvaloJSON::encode(JSONValue(std::string("\"\\/\b\f\n\r\t\x01\x1f\x7f", 11))),
              "\"\\\"\\\\\\/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\"");
    // The explicit length keeps the zero byte, which would otherwise end the string early.
    EXPECT_EQ(MirvaloJSON::encode(JSONValue(std::string("a\0b", 3))), R"("a\u0000b")");
    // Invalid UTF-8 is written as U+FFFD, so the output is always valid UTF-8.
    EXPECT_EQ(MirvaloJSON::encode(JSONValue("a\xFF" "b\xC3")), "\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD\"");
    // A surrogate encoded in UTF-8 is invalid, and each of its three bytes is replaced separately.
    EXPECT_EQ(MirvaloJSON::encode(JSONValue("\xED\xA0\x80")), "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"");
    // A valid four-byte character is kept as bytes and not turned into a surrogate pair escape.
    EXPECT_EQ(MirvaloJSON::encode(JSONValue("\xF0\x9F\x98\x80")), "\"\xF0\x9F\x98\x80\"");
}

TEST(MirvaloJSON, RefusesWhatCouldNotBeWrittenAgain)
{
    EXPECT_EQ(decodeFailure("1e400"), "número fuera del rango de un double");
    EXPECT_EQ(decodeFailure("[-1e400]"), "número fuera del rango de un double");
    // Also where a later duplicate key would replace it, and in the tree reader alike.
    EXPECT_EQ(decodeFailure(R"({"a":1e400,"a":1})"), "número fuera del rango de un double");
    for (const char* text : {"1e400", "[-1e400]", R"({"a":1e400,"a":1})"})
        EXPECT_THROW(MirvaloJSON::parse(text), DecodingError) << text;
    // The byte order mark is reported with its own message, although a valid document follows it.
    EXPECT_EQ(decodeFailure("\xEF\xBB\xBF{}"),
              "el documento empieza con una marca de orden de bytes (BOM), que no se admite");
    // For the remaining malformed inputs only a non-empty description is required, so the wording
    // is left open.
    EXPECT_NE(decodeFailure("\"\xFF\""), "");
    EXPECT_NE(decodeFailure("{\"a\":1"), "");
    EXPECT_NE(decodeFailure(""), "");
}

TEST(MirvaloJSON, NestingBound)
{
    // 512 levels is the deepest accepted nesting; one more is refused.
    EXPECT_NO_THROW(MirvaloJSON::decode(std::string(512, '[') + std::string(512, ']')));
    EXPECT_EQ(decodeFailure(std::string(513, '[') + std::string(513, ']')), "JSON anidado a más de 512 niveles");
    // A deep document must be refused cleanly, never exhaust the stack.
    const std::string deep = std::string(200000, '[') + std::string(200000, ']');
    // At 200000 levels a reader that recursed before checking the depth could overflow the stack.
    EXPECT_EQ(decodeFailure(deep), "JSON anidado a más de 512 niveles");
}

TEST(MirvaloJSON, DuplicateKeyLastWins)
{
    EXPECT_EQ(MirvaloJSON::encode(MirvaloJSON::decode(R"({"a":1,"a":2})")), R"({"a":2})");
}

TEST(MirvaloJSON, Dates)
{
    const Date date = sys_days{2025y / January / 1} + 13h + 4min + 5s;
    // Dates are written in UTC with whole seconds and a "Z".
    EXPECT_EQ(MirvaloJSON::formatDate(date), "2025-01-01T13:04:05Z");
    EXPECT_EQ(MirvaloJSON::parseDate("2025-01-01T13:04:05Z"), date);
    // Only that one spelling is read back: fractions, a numeric offset, a space for the "T" and
    // unpadded fields are refused. Days and hours that do not exist, such as 30 February or 24:00,
    // are refused rather than rolled over.
    for (const char* bad : {"2025-01-01T13:04:05.123Z", "2025-01-01T13:04:05+00:00", "2025-01-01 13:04:05Z",
                            "2025-02-30T00:00:00Z", "2025-01-01T24:00:00Z", "2025-1-01T13:04:05Z", ""})
        EXPECT_FALSE(MirvaloJSON::parseDate(bad)) << bad;
    EXPECT_EQ(MirvaloJSON::formatDate(sys_days{1970y / January / 1}), "1970-01-01T00:00:00Z");
}
