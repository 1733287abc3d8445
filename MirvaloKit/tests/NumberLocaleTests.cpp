// The numbers the user types and the values the tray shows, read and written the same under
// the C locale and under a decimal-comma locale, as the application's toolkit sets one from the
// environment. Both locales must be present: scripts/test.sh makes es_ES.UTF-8 in the build
// folder (LOCPATH) when the system lacks it, and a missing locale fails these tests.

#include <clocale>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "KitTestSupport.h"
#include "MirvaloKit/Numbers.h"
#include "MirvaloKit/PanelForm.h"
#include "MirvaloKit/TrayMenuBuilder.h"

using namespace mirvalo;
using kittest::json;

namespace {

// Runs the locale tests once per locale name, passed as the parameter. The C locale belongs to the
// whole process, so each run sets it before the body and puts it back after.
class UnderLocale : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override
    {
        // setlocale returns null when the locale can't be set. A fatal failure in SetUp keeps the
        // test body from running, so no table is checked under the wrong locale.
        ASSERT_NE(std::setlocale(LC_ALL, GetParam()), nullptr)
            << "no se pudo activar la configuración regional " << GetParam()
            << " (scripts/test.sh la genera con localedef en la carpeta de compilación y exporta LOCPATH)";
        // The locale must really change how the C library writes numbers, or the tables below
        // would prove nothing for it.
        char printed[16];
        std::snprintf(printed, sizeof printed, "%.1f", 1.5);
        // Every parameter but "C" is expected to print a decimal comma, so a locale with a decimal
        // point can't join the suite without a change here.
        ASSERT_STREQ(printed, std::string(GetParam()) == "C" ? "1.5" : "1,5");
    }
    // Tests that follow in the same process, such as the plain KitNumbers one, would otherwise
    // inherit the decimal comma.
    void TearDown() override { std::setlocale(LC_ALL, "C"); }
};

constexpr double infinity = std::numeric_limits<double>::infinity();

} // namespace

// A comma counts as a decimal point whatever the locale, and the whole text must be a number:
// leading or trailing blanks, leftover letters and non-finite results all give no value.
TEST_P(UnderLocale, NumberFieldsReadCSyntaxWithADecimalComma)
{
    struct Case {
        const char* text;
        std::optional<double> real;    // number(isInteger: false)
        // Integer fields judge the value, not the spelling: "2.0", "5." and "-2e3" are whole and
        // pass, while "2.5" is refused.
        std::optional<double> integer; // number(isInteger: true)
    };
    // Range decides the extremes: 1e400 exceeds the largest double, about 1.8e308, and is refused
    // as infinite, while 1e-400 falls below the smallest and is accepted as 0. Hexadecimal is read
    // too: 0x1p-2 is 1 × 2^-2 = 0.25, a fraction, so the integer field refuses it. The blanks in
    // front are listed one by one because strtod by itself would skip them.
    const Case cases[] = {
        {"1,5", 1.5, std::nullopt},
        {"1.5", 1.5, std::nullopt},
        {"1,000.5", std::nullopt, std::nullopt}, // becomes 1.000.5
        {"-2e3", -2000, -2000},
        {"2.0", 2, 2},
        {"2,0", 2, 2},
        {"2.5", 2.5, std::nullopt},
        {"0x10", 16, 16},
        {"0x1p-2", 0.25, std::nullopt},
        {"+4", 4, 4},
        {"-0", -0.0, -0.0},
        {".5", 0.5, std::nullopt},
        {"5.", 5, 5},
        {"1e-400", 0, 0}, // underflows to zero: finite
        {"", std::nullopt, std::nullopt},
        {" 3", std::nullopt, std::nullopt},
        {"\t3", std::nullopt, std::nullopt},
        {"\n3", std::nullopt, std::nullopt},
        {"\v3", std::nullopt, std::nullopt},
        {"\f3", std::nullopt, std::nullopt},
        {"\r3", std::nullopt, std::nullopt},
        {"3 ", std::nullopt, std::nullopt},
        {"3\n", std::nullopt, std::nullopt},
        {"3abc", std::nullopt, std::nullopt},
        {"abc", std::nullopt, std::nullopt},
        {"nan", std::nullopt, std::nullopt},
        {"NAN(123)", std::nullopt, std::nullopt},
        {"inf", std::nullopt, std::nullopt},
        {"-Infinity", std::nullopt, std::nullopt},
        {"1e400", std::nullopt, std::nullopt},
        {"-1e400", std::nullopt, std::nullopt},
        {"0x1p99999", std::nullopt, std::nullopt},
        {"1,5,", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("texto \"") + c.text + "\"");
        // Wraps the expected number as parse returns it; an empty optional stands for refused
        // text.
        const auto expected = [](std::optional<double> number) {
            return number ? std::optional<JSONValue>(*number) : std::nullopt;
        };
        EXPECT_EQ(PanelForm::parse(c.text, PanelField::Kind::number(false)), expected(c.real));
        EXPECT_EQ(PanelForm::parse(c.text, PanelField::Kind::number(true)), expected(c.integer));
    }
    // An embedded NUL ends strtod's reading short of the end of the text.
    EXPECT_EQ(PanelForm::parse(std::string("3\0" "4", 3), PanelField::Kind::number(false)), std::nullopt);
}

// Whole numbers of magnitude below 1e15 are written with plain digits; the rest take the shortest
// text that reads back as the same double, with a point under both locales.
TEST_P(UnderLocale, NumbersRenderAsIntegersOrTheShortestText)
{
    struct Case {
        double number;
        const char* text;
    };
    // 999999999999999 keeps its digits, but 1e15 already turns to exponent form. 9007199254740993
    // is 2^53 + 1, which a double can't hold, so the literal itself rounds to ...992 and that is
    // what is shown. Negative zero loses its sign.
    const Case cases[] = {
        {42, "42"},
        {-7, "-7"},
        {3.0, "3"},
        {-0.0, "0"},
        {0.5, "0.5"},
        {-2.25, "-2.25"},
        {0.1, "0.1"},
        {1.0 / 3, "0.3333333333333333"},
        {123456.789, "123456.789"},
        {1e-7, "1e-07"},
        {999999999999999, "999999999999999"},
        {-999999999999999, "-999999999999999"},
        {1e15, "1e+15"},
        {-1e15, "-1e+15"},
        {1234567890123456, "1.234567890123456e+15"},
        {9007199254740993.0, "9.007199254740992e+15"},
        {1e21, "1e+21"},
        {1.5e300, "1.5e+300"},
        {123456789012.5, "123456789012.5"},
    };
    for (const Case& c : cases) EXPECT_EQ(TrayMenuBuilder::render(JSONValue(c.number)), c.text) << c.number;
}

// Strings pass through untouched, so the comma in "1,5 GB" stays. Arrays and objects shrink to an
// ellipsis even when empty, and null becomes a dash.
TEST_P(UnderLocale, OtherValuesRenderAsTheirShortTexts)
{
    struct Case {
        const char* json;
        const char* text;
    };
    const Case cases[] = {
        {"true", "sí"},
        {"false", "no"},
        {R"("1,5 GB")", "1,5 GB"},
        {R"("")", ""},
        {"[]", "\u2026"},
        {"[1,2]", "\u2026"},
        {"{}", "\u2026"},
        {R"({"a":1})", "\u2026"},
        {"null", "\u2014"},
    };
    for (const Case& c : cases) EXPECT_EQ(TrayMenuBuilder::render(json(c.json)), c.text) << c.json;
    EXPECT_EQ(TrayMenuBuilder::render(nullptr), "\u2014");
}

INSTANTIATE_TEST_SUITE_P(Locales, UnderLocale, ::testing::Values("C", "es_ES.UTF-8"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             // Test names may hold only letters, digits and underscores, so
                             // "es_ES.UTF-8" can't be used as it is. A third locale would need its
                             // own branch, because duplicate names are refused.
                             return std::string(info.param) == "C" ? std::string("C") : std::string("es_ES");
                         });

// Converting a double outside the target's range is undefined behaviour in C++, so the bounds have
// to be applied before the cast. Fractions drop toward zero and NaN gives 0.
TEST(KitNumbers, ConversionsToIntegersSaturateAtTheBoundsOfTheType)
{
    using Int32 = std::numeric_limits<std::int32_t>;
    using Int64 = std::numeric_limits<std::int64_t>;
    struct Case {
        double number;
        std::int32_t int32;
        std::int64_t int64;
    };
    // Doubles next to 2^63 are 1024 apart below it, so the largest int64 has no exact double and
    // rounds up to 2^63. The two rows around that point check that 2^63 saturates while 2^63 -
    // 1024 converts exactly. For int32, 2147483647.9 truncates to the maximum and 2147483648.0 is
    // held there.
    const Case cases[] = {
        {12.9, 12, 12},
        {-3.5, -3, -3},
        {-0.9, 0, 0},
        {2147483647.0, Int32::max(), 2147483647},
        {2147483647.9, Int32::max(), 2147483647},
        {2147483648.0, Int32::max(), 2147483648},
        {-2147483648.0, Int32::min(), -2147483648LL},
        {-2147483649.0, Int32::min(), -2147483649LL},
        {9223372036854774784.0, Int32::max(), 9223372036854774784LL}, // the largest double below 2^63
        {9223372036854775808.0, Int32::max(), Int64::max()},          // 2^63
        {-9223372036854775808.0, Int32::min(), Int64::min()},
        {-1e300, Int32::min(), Int64::min()},
        {1e300, Int32::max(), Int64::max()},
        {infinity, Int32::max(), Int64::max()},
        {-infinity, Int32::min(), Int64::min()},
        {std::numeric_limits<double>::quiet_NaN(), 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(KitNumbers::saturatingTruncation<std::int32_t>(c.number), c.int32) << c.number;
        EXPECT_EQ(KitNumbers::saturatingTruncation<std::int64_t>(c.number), c.int64) << c.number;
    }
}
