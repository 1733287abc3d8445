/*
 * Exercises the record helpers through two small nested structs that read themselves with
 * RecordReader and write themselves with putJSON. Text is parsed to a tree, readJSON hands the
 * tree to decode, and the path given along lets a failure deep in a list name its place. The tests
 * then compare fields, the re-encoded text or the failure.
 */
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "MirvaloProtocol/JSONRecord.h"

using namespace mirvalo;

namespace {

struct Item {
    std::string name;
    // A count absent or null in the JSON reads as 1, not as this 0, so a 1 after decoding shows
    // that the reader's fallback was applied.
    std::int64_t count = 0;

    static Item decode(const boost::json::value& tree, const std::string& path = {})
    {
        RecordReader reader(tree, path);
        // Braced initialisers are evaluated from left to right, so name is read first and its
        // failure is the one reported when both members are bad.
        return {reader.required<std::string>("name"), reader.value<std::int64_t>("count", 1)};
    }
    boost::json::value toJSON() const
    {
        boost::json::object object;
        putJSON(object, "name", name);
        putJSON(object, "count", count);
        return object;
    }
};

struct Record {
    std::optional<std::string> label;
    std::vector<Item> items;
    std::optional<JSONValue> extra;

    static Record decode(const boost::json::value& tree, const std::string& path = {})
    {
        RecordReader reader(tree, path);
        return {reader.optional<std::string>("label"), reader.value<std::vector<Item>>("items", {}),
                reader.optional<JSONValue>("extra")};
    }
    boost::json::value toJSON() const
    {
        boost::json::object object;
        putJSON(object, "label", label);
        putJSON(object, "items", items);
        putJSON(object, "extra", extra);
        return object;
    }
};

DecodingError failureOf(std::string_view text)
{
    try {
        readJSON<Record>(MirvaloJSON::parse(text));
    } catch (const DecodingError& error) {
        return error;
    }
    // Reached when the record decoded; the empty error matches none of the expected texts, so the
    // calling test fails.
    return DecodingError("", "");
}

} // namespace

TEST(JSONRecord, NullCountsAsAbsentAndDefaultsApply)
{
    const Record record = readJSON<Record>(MirvaloJSON::parse(R"({"label":null,"items":[{"name":"a","count":null}],"other":5})"));
    EXPECT_FALSE(record.label);
    ASSERT_EQ(record.items.size(), 1u);
    EXPECT_EQ(record.items[0].count, 1);
    EXPECT_FALSE(record.extra);
    // Absent optionals are left out, never written as null.
    EXPECT_EQ(MirvaloJSON::encode(record.toJSON()), R"({"items":[{"count":1,"name":"a"}]})");
}

TEST(JSONRecord, IntegerFields)
{
    struct Case {
        const char* count;
        std::optional<std::int64_t> expected;
    };
    // The count is pasted into the document as written, which lets quoted and fractional tokens be
    // tried; nullopt means refusal. Since several tokens round to the double -2^63, INT64_MIN is
    // accepted just from its plain integer form.
    const Case cases[] = {
        {"5", 5},
        {"5.0", 5},
        {"-9223372036854775808", INT64_MIN},
        {"9223372036854775807", INT64_MAX},
        {"9007199254740993", 9007199254740993},
        {"1e3", 1000},
        {"5.5", std::nullopt},
        {"-9223372036854774784.0", -9223372036854774784}, // the last double above -2^63
        {"9223372036854775808", std::nullopt},
        {"1e19", std::nullopt},
        // Below the range: each of these is the double -2^63 after parsing.
        {"-9223372036854775809", std::nullopt},
        {"-9223372036854776832", std::nullopt},
        {"-9223372036854775808.0", std::nullopt},
        {"-9.223372036854775808e18", std::nullopt},
        {"-1e19", std::nullopt},
        {"\"5\"", std::nullopt},
        {"true", std::nullopt},
    };
    for (const Case& c : cases) {
        const std::string text = std::string(R"({"items":[{"name":"x","count":)") + c.count + "}]}";
        if (c.expected) {
            const Record record = readJSON<Record>(MirvaloJSON::parse(text));
            EXPECT_EQ(record.items[0].count, *c.expected) << c.count;
            // Accepted counts are written as plain digits whatever their form on input: 5.0 comes
            // back as 5 and 1e3 as 1000.
            EXPECT_EQ(MirvaloJSON::encode(record.toJSON()),
                      R"({"items":[{"count":)" + std::to_string(*c.expected) + R"(,"name":"x"}]})");
        } else {
            const DecodingError error = failureOf(text);
            EXPECT_EQ(error.path(), "items[0].count") << c.count;
            EXPECT_EQ(error.description(), "se esperaba un entero de 64 bits") << c.count;
        }
    }
}

// A list adds its index, counted from 0, and a member adds its name: the second item lacks a name,
// hence items[1].name.
TEST(JSONRecord, FailuresCarryThePath)
{
    EXPECT_EQ(failureOf(R"({"items":[{"name":"a"},{"count":2}]})").describeWithPath(),
              "items[1].name: falta el campo obligatorio");
    EXPECT_EQ(failureOf(R"({"items":{}})").describeWithPath(), "items: se esperaba una lista");
    EXPECT_EQ(failureOf(R"({"label":3})").describeWithPath(), "label: se esperaba un texto");
    EXPECT_EQ(failureOf("[]").describeWithPath(), "se esperaba un objeto");
}

// Keys inside the free-form value come back sorted. The missing items were read as an empty list
// and are written as [], while the missing label stays out.
TEST(JSONRecord, FreeFormValuesRoundTrip)
{
    const Record record = readJSON<Record>(MirvaloJSON::parse(R"({"extra":{"b":[1,2.5,"\/"],"a":{}}})"));
    ASSERT_TRUE(record.extra);
    EXPECT_EQ(MirvaloJSON::encode(record.toJSON()), R"({"extra":{"a":{},"b":[1,2.5,"\/"]},"items":[]})");
}
