#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "MirvaloProtocol/JSONValue.h"
#include "MirvaloProtocol/MirvaloJSON.h"

using namespace mirvalo;

TEST(JSONValue, TypeNamesAroundTwoToThe53)
{
    struct Case {
        JSONValue value;
        const char* typeName;
    };
    const Case cases[] = {
        {JSONValue(true), "boolean"},
        {JSONValue(1.0), "integer"},
        {JSONValue(-0.0), "integer"},
        {JSONValue(2.5), "number"},
        {JSONValue(9007199254740991.0), "integer"},
        {JSONValue(-9007199254740991.0), "integer"},
        {JSONValue(9007199254740992.0), "number"},
        {JSONValue(std::numeric_limits<double>::infinity()), "number"},
        {JSONValue("12"), "string"},
        {JSONValue(JSONValue::Array{}), "array"},
        {JSONValue(JSONValue::Object{}), "object"},
        {JSONValue(), "null"},
    };
    for (const Case& c : cases) EXPECT_STREQ(c.value.typeName(), c.typeName);
}

TEST(JSONValue, AccessorsGiveNothingForOtherCases)
{
    const JSONValue number(3.0);
    const JSONValue digits("42");
    EXPECT_EQ(number.stringValue(), nullptr);
    EXPECT_FALSE(digits.numberValue());
    EXPECT_FALSE(number.boolValue());
    EXPECT_EQ(digits.arrayValue(), nullptr);
    EXPECT_EQ(digits.objectValue(), nullptr);
    EXPECT_EQ(*number.numberValue(), 3.0);
}

TEST(JSONValue, NullMemberIsPresentAndMissingMemberIsNot)
{
    const JSONValue object = MirvaloJSON::decode(R"({"a":null})");
    ASSERT_NE(object.find("a"), nullptr);
    EXPECT_TRUE(object.find("a")->isNull());
    EXPECT_EQ(object.find("b"), nullptr);
    EXPECT_EQ(JSONValue(JSONValue::Array{1, 2}).find("a"), nullptr);
    EXPECT_EQ(JSONValue("a").find("a"), nullptr);
}

TEST(JSONValue, Equality)
{
    EXPECT_EQ(MirvaloJSON::decode("1"), MirvaloJSON::decode("1.0"));
    EXPECT_EQ(JSONValue(0.0), JSONValue(-0.0));
    const JSONValue nan(std::nan(""));
    EXPECT_FALSE(nan == nan);
    EXPECT_EQ(MirvaloJSON::decode(R"({"a":1,"b":[true,null]})"), MirvaloJSON::decode(R"({"b":[true,null],"a":1.0})"));
    EXPECT_FALSE(MirvaloJSON::decode("[1,2]") == MirvaloJSON::decode("[2,1]"));
    EXPECT_FALSE(MirvaloJSON::decode(R"({"a":1})") == MirvaloJSON::decode(R"({"a":1,"b":2})"));
    EXPECT_FALSE(JSONValue(true) == JSONValue(1.0));
    EXPECT_FALSE(JSONValue() == JSONValue(JSONValue::Object{}));
}
