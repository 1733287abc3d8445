/*
 * Pins down the behaviour of JSONValue, a value of one of the JSON kinds with numbers held as
 * doubles, and of JSONObject, its sorted container of members. The value tests cover type names,
 * accessors, lookup and equality. The container tests take std::map as the reference: the same
 * input or operation goes to both, and listing() turns their contents into comparable text.
 */
#include <cmath>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "MirvaloProtocol/JSONValue.h"
#include "MirvaloProtocol/MirvaloJSON.h"

using namespace mirvalo;

// A number is called integer when it is integral and its magnitude is at most 2^53 - 1 =
// 9007199254740991. The next value, 9007199254740992, is already a number, because 2^53 + 1 rounds
// to the same double and the digits are no longer certain.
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

// Accessors do not convert: the text "42" has no number value and 3.0 has no text. The result must
// be tested before it is dereferenced.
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

// find() tells null from absent: a member holding null gives a pointer to a null value, a missing
// one gives a null pointer. Asking an array or a text for a member also gives a null pointer
// instead of failing.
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
    // NaN differs from itself as it does for plain doubles, so equality must not take a shortcut
    // by comparing addresses.
    const JSONValue nan(std::nan(""));
    EXPECT_FALSE(nan == nan);
    EXPECT_EQ(MirvaloJSON::decode(R"({"a":1,"b":[true,null]})"), MirvaloJSON::decode(R"({"b":[true,null],"a":1.0})"));
    EXPECT_FALSE(MirvaloJSON::decode("[1,2]") == MirvaloJSON::decode("[2,1]"));
    EXPECT_FALSE(MirvaloJSON::decode(R"({"a":1})") == MirvaloJSON::decode(R"({"a":1,"b":2})"));
    EXPECT_FALSE(JSONValue(true) == JSONValue(1.0));
    EXPECT_FALSE(JSONValue() == JSONValue(JSONValue::Object{}));
}

// ---- JSONObject: std::map's meaning on a sorted vector ------------------------------------

namespace {

// The members as "key=value,…" in iteration order, numbers as integers.
template <typename Members>
std::string listing(const Members& members)
{
    std::string out;
    // The number is dereferenced without a check, so the members passed in must hold numbers; a
    // fraction would be cut off by the cast.
    for (const auto& [key, value] : members)
        out += key + "=" + std::to_string(static_cast<long long>(*value.numberValue())) + ",";
    return out;
}

} // namespace

// Two rules for repeated keys meet here. A braced list keeps the first, as std::map does, so b
// stays 1 and not 3; fromUnordered and decoding keep the last, which gives a=5 and b=6 further
// down.
TEST(JSONObject, RepeatedKeysAsStdMapOnConstructionAndLastWinsOnDecode)
{
    // Byte order: upper case before lower case, multi-byte UTF-8 after ASCII, a prefix first.
    const JSONValue::Object listed{{"b", 1}, {"a", 2}, {"b", 3}, {"é", 4}, {"B", 5}, {"ab", 6}, {"\x7f", 7}};
    EXPECT_EQ(listing(listed), "B=5,a=2,ab=6,b=1,\x7f=7,é=4,");
    const std::map<std::string, JSONValue> source{{"z", 1}, {"y", 2}};
    EXPECT_EQ(listing(JSONValue::Object(source.begin(), source.end())), "y=2,z=1,");

    std::vector<JSONObject::Member> unordered{{"b", 1}, {"a", 2}, {"b", 3}, {"é", 4}, {"a", 5}, {"b", 6}};
    EXPECT_EQ(listing(JSONObject::fromUnordered(unordered)), "a=5,b=6,é=4,");

    // Long enough to take the other sorting path; every key repeated, the last one counts.
    std::string document = "{";
    std::map<std::string, JSONValue> expected;
    for (int round = 0; round < 3; ++round)
        for (int i = 0; i < 40; ++i) {
            // 7 and 40 share no factor, so a round visits each of the 40 keys once, out of order.
            // The third round wins: k7 comes from i = 1 and ends as 2 * 100 + 1 = 201.
            const std::string key = "k" + std::to_string((i * 7) % 40);
            document += "\"" + key + "\":" + std::to_string(round * 100 + i) + ",";
            expected.insert_or_assign(key, JSONValue(round * 100 + i));
        }
    // Turns the comma after the last member into the closing brace.
    document.back() = '}';
    EXPECT_EQ(listing(*MirvaloJSON::decode(document).objectValue()), listing(expected));
}

// A long run of the operations the code base uses, applied alike to a std::map and to a
// JSONObject: after each one, both hold the same members in the same order and answered alike.
TEST(JSONObject, BehavesAsStdMapUnderMixedOperations)
{
    std::map<std::string, JSONValue, std::less<>> model;
    JSONValue::Object object;
    // The fixed seed makes a run repeatable, so a reported step number can be reached again.
    std::uint32_t state = 12345;
    auto next = [&](std::uint32_t bound) {
        state = state * 1103515245u + 12345u;
        // The low bits of such a generator repeat after short periods, so they are shifted out
        // before the remainder is taken.
        return (state >> 8) % bound;
    };
    for (int step = 0; step < 3000; ++step) {
        SCOPED_TRACE(step);
        // One or two copies of a letter from a to f give just 12 possible keys, so inserts often
        // meet an existing key and erasures often find one.
        const std::string key(1 + next(2), static_cast<char>('a' + next(6)));
        const int value = static_cast<int>(next(1000));
        switch (next(8)) {
        // The compared flag says whether the key was new. emplace, try_emplace and insert leave an
        // existing member as it is, while insert_or_assign and operator[] replace its value.
        case 0: EXPECT_EQ(object.emplace(key, value).second, model.emplace(key, value).second); break;
        case 1: EXPECT_EQ(object.try_emplace(key, value).second, model.try_emplace(key, value).second); break;
        case 2:
            EXPECT_EQ(object.insert_or_assign(key, JSONValue(value)).second,
                      model.insert_or_assign(key, JSONValue(value)).second);
            break;
        case 3:
            object[key] = value;
            model[key] = value;
            break;
        case 4: EXPECT_EQ(object.erase(key), model.erase(key)); break;
        case 5: {
            const auto found = object.find(key);
            EXPECT_EQ(found == object.end(), !model.contains(key));
            if (found != object.end()) {
                EXPECT_EQ(found->second, model.at(key));
                EXPECT_EQ(object.at(key), model.at(key));
                // Erasing comes after the comparisons, because it shifts the later members down
                // and leaves the iterator invalid.
                object.erase(found);
                model.erase(key);
            } else {
                EXPECT_THROW((void)object.at(key), std::out_of_range);
            }
            break;
        }
        case 6: EXPECT_EQ(object.count(key), model.count(key)); break;
        default: EXPECT_EQ(object.insert({key, value}).second, model.insert({key, value}).second); break;
        }
        // ASSERT stops at the first step where the two differ, since later steps would start from
        // unequal contents.
        ASSERT_EQ(listing(object), listing(model));
        ASSERT_EQ(object.size(), model.size());
        ASSERT_EQ(object.empty(), model.empty());
    }
    // Equality is by members, as for the map.
    const JSONValue::Object copy(model.begin(), model.end());
    EXPECT_EQ(copy, object);
    if (!model.empty()) {
        JSONValue::Object other = copy;
        // The keys stay the same, so the inequality has to come from the value.
        other.begin()->second = JSONValue("otro");
        EXPECT_FALSE(other == object);
    }
}
