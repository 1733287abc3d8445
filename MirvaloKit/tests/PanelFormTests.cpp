/*
 * Checks how a JSON schema becomes a flat list of form fields and how the form's edits find their
 * way back: values looked up by path, changes folded into a merge patch, the risk of those
 * changes, and violation paths turned into keys. A field's path is a list of names and its key
 * joins them with dots; several tests turn on the difference between the two. Cases sit in tables
 * run with EXPECT, so one failing row does not hide the rows after it.
 */
#include <map>
#include <optional>
#include <ranges>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "KitTestSupport.h"
#include "MirvaloKit/PanelForm.h"
#include "MirvaloProtocol/JSONRecord.h"

using namespace mirvalo;
using kittest::json;

namespace {

using Kind = PanelField::Kind;

// Goes through the JSON parser and the SchemaNode decoder, so cases are written as schema text
// rather than as built nodes.
SchemaNode schema(const char* text)
{
    return readJSON<SchemaNode>(MirvaloJSON::parse(text));
}

// Keeps the order of the fields, so comparing the result checks order and membership together.
std::vector<std::string> keys(const std::vector<PanelField>& fields)
{
    std::vector<std::string> result;
    for (const PanelField& field : fields) result.push_back(field.key());
    return result;
}

// The path needs at least one name: back() on an empty vector is undefined.
PanelField field(std::vector<std::string> path, RiskLevel risk)
{
    // Copied before the path is moved into the field; after the move there may be no last name to
    // read.
    std::string label = path.back();
    return PanelField{std::move(path), std::move(label), "", risk, Kind::toggle(), std::nullopt};
}

} // namespace

// Names are sorted at each level, and an object's fields stand where the object's own name falls;
// the joined keys are not sorted. In the last case "a" precedes "a.b" at the root, so "a.b.c"
// comes before "a.b", which plain text order would reverse. An object gives only the fields inside
// it, so an empty one leaves nothing, and arrays and properties without a type leave nothing
// either.
TEST(PanelForm, FieldsComeDepthFirstByNameInCodePointOrderAfterNFC)
{
    struct Case {
        const char* schema;
        std::vector<std::string> keys;
    };
    const Case cases[] = {
        {R"({"type":"object"})", {}},
        {R"({"type":"integer"})", {}},
        {R"({"properties":{}})", {}},
        // The node's own type is not looked at.
        {R"({"type":"string","properties":{"a":{"type":"boolean"}}})", {"a"}},
        {R"({"properties":{"b":{"type":"integer"},"a":{"type":"object","properties":{"z":{"type":"boolean"},"c":{"type":"string"}}}}})",
         {"a.c", "a.z", "b"}},
        {R"({"properties":{"a":{"type":"string"},"B":{"type":"string"},"_":{"type":"string"},"1":{"type":"string"}}})",
         {"1", "B", "_", "a"}},
        // "e" + U+0301 is "é" (U+00E9) in NFC, after "f"; its bytes alone would put it first.
        {"{\"properties\":{\"f\":{\"type\":\"string\"},\"e\\u0301\":{\"type\":\"string\"},\"z\":{\"type\":\"string\"}}}",
         {"f", "z", "e\u0301"}},
        {R"({"properties":{"o":{"type":"object"},"p":{"type":"object","properties":{}},"q":{"type":"boolean"}}})",
         {"q"}},
        {R"({"properties":{"list":{"type":"array","items":{"type":"string"}},"free":{},"n":{"type":"number"}}})",
         {"n"}},
        // An object without a type is not entered.
        {R"({"properties":{"a":{"properties":{"b":{"type":"string"}}}}})", {}},
        {R"({"properties":{"a":{"type":"object","properties":{"b":{"type":"object","properties":{"c":{"type":"integer"}}}}},"a.b":{"type":"string"}}})",
         {"a.b.c", "a.b"}},
    };
    for (const Case& c : cases) EXPECT_EQ(keys(PanelForm::fields(schema(c.schema))), c.keys) << c.schema;

    // The second argument is a prefix: its names are put before the field's own, giving the path
    // root, sub, x.
    const std::vector<PanelField> nested = PanelForm::fields(schema(R"({"properties":{"x":{"type":"boolean"}}})"), {"root", "sub"});
    // Ends the test on a wrong count, since the lines below index element 0.
    ASSERT_EQ(nested.size(), 1u);
    EXPECT_EQ(nested[0].path, (std::vector<std::string>{"root", "sub", "x"}));
    EXPECT_EQ(nested[0].key(), "root.sub.x");
    EXPECT_EQ(nested[0].id(), "root.sub.x");
}

// A string with an enum becomes a select holding just the enum's strings: ["x",1,"y",null] gives x
// and y, and [1,2] gives a select without options rather than a text field. An enum on an integer
// has no such effect, so level stays a number. The group's dangerous risk and its description are
// not handed down: inner is safe and has empty help.
TEST(PanelForm, EachFieldTakesItsKindHelpRiskAndDefaultFromItsOwnProperty)
{
    const SchemaNode node = schema(R"({"properties":{
        "channel": {"type":"string","enum":["x",1,"y",null],"description":"Canal","x-risk":"disruptive","default":"x"},
        "empty":   {"type":"string","enum":[]},
        "numbers": {"type":"string","enum":[1,2]},
        "level":   {"type":"integer","enum":[1,2,3],"default":2},
        "ratio":   {"type":"number","minimum":0},
        "on":      {"type":"boolean","default":false},
        "group":   {"type":"object","x-risk":"dangerous","description":"Grupo",
                    "properties":{"inner":{"type":"string"},"risky":{"type":"boolean","x-risk":"dangerous"}}}
    }})");
    // Listed by name, not in the order of the schema text, so group's two fields stand between
    // empty and level. The flag of Kind::number is true for "integer" and false for "number".
    const std::vector<PanelField> expected = {
        {{"channel"}, "channel", "Canal", RiskLevel::disruptive, Kind::select({"x", "y"}), JSONValue("x")},
        {{"empty"}, "empty", "", RiskLevel::safe, Kind::select({}), std::nullopt},
        {{"group", "inner"}, "inner", "", RiskLevel::safe, Kind::text(), std::nullopt},
        {{"group", "risky"}, "risky", "", RiskLevel::dangerous, Kind::toggle(), std::nullopt},
        {{"level"}, "level", "", RiskLevel::safe, Kind::number(true), JSONValue(2)},
        {{"numbers"}, "numbers", "", RiskLevel::safe, Kind::select({}), std::nullopt},
        {{"on"}, "on", "", RiskLevel::safe, Kind::toggle(), JSONValue(false)},
        {{"ratio"}, "ratio", "", RiskLevel::safe, Kind::number(false), std::nullopt},
    };
    EXPECT_EQ(PanelForm::fields(node), expected);
}

TEST(PanelForm, FieldsCompareEveryMember)
{
    const PanelField base{{"a", "b"}, "b", "ayuda", RiskLevel::safe, Kind::select({"x", "y"}), JSONValue(1)};
    using Change = void (*)(PanelField&);
    // Several changes are near misses that must still count as different: the path {"a.b"} has the
    // same key as {"a","b"}, a select has the same options in another order, and the default is
    // the text "1" instead of the number 1.
    const Change changes[] = {
        [](PanelField& f) { f.path = {"a.b"}; },
        [](PanelField& f) { f.label = "B"; },
        [](PanelField& f) { f.help = ""; },
        [](PanelField& f) { f.risk = RiskLevel::disruptive; },
        [](PanelField& f) { f.kind = Kind::select({"y", "x"}); },
        [](PanelField& f) { f.kind = Kind::text(); },
        [](PanelField& f) { f.defaultValue = JSONValue("1"); },
        [](PanelField& f) { f.defaultValue.reset(); },
    };
    for (std::size_t i = 0; i < std::size(changes); ++i) {
        // A fresh copy each round, so that an earlier change cannot make a later comparison pass.
        PanelField changed = base;
        changes[i](changed);
        EXPECT_NE(changed, base) << "cambio " << i;
    }
    EXPECT_NE(Kind::number(true), Kind::number(false));
    // One path of one name with a dot and a path of two names share a key.
    EXPECT_EQ(field({"a.b"}, RiskLevel::safe).key(), field({"a", "b"}, RiskLevel::safe).key());
}

// A null that is present and a value that is missing are told apart: a.n gives JSON null, while
// a.n.x gives no value because null cannot be entered. Arrays are not entered by index, and each
// path element is matched as a whole name, so {"a.b"} does not reach b inside a. The empty path
// gives the document itself.
TEST(PanelForm, ValueFollowsThePathThroughObjects)
{
    const JSONValue document = json(R"({"a":{"b":{"c":3},"n":null,"list":[1]},"x":"s"})");
    struct Case {
        std::vector<std::string> path;
        std::optional<JSONValue> value;
    };
    const Case cases[] = {
        {{}, document},
        {{"a", "b", "c"}, JSONValue(3)},
        {{"a", "b"}, json(R"({"c":3})")},
        {{"a", "n"}, JSONValue()},
        {{"a", "n", "x"}, std::nullopt},
        {{"a", "list", "0"}, std::nullopt},
        {{"x", "length"}, std::nullopt},
        {{"a.b"}, std::nullopt},
        {{"missing"}, std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(PanelForm::value(c.path, document), c.value) << testing::PrintToString(c.path);
    // A root that is not an object has no members to follow.
    EXPECT_EQ(PanelForm::value({"a"}, json("[1]")), std::nullopt);
}

// Changes are applied in map order, which puts "a" before "a.b", so the deeper key is written
// later. With a = 1 and a.b = 2, the 1 is stored first and then replaced by an object that can
// hold b. If a already holds {"x":1}, that object is kept and y joins it. Nulls stay in the patch,
// since a merge patch uses null to remove a member.
TEST(PanelForm, MergePatchSplitsKeysAtEveryDotAndDropsEmptyPieces)
{
    struct Case {
        std::map<std::string, JSONValue> changes;
        const char* patch;
    };
    const Case cases[] = {
        {{}, "{}"},
        {{{"updates.channel", "beta"}, {"health.intervalSeconds", 30}},
         R"({"updates":{"channel":"beta"},"health":{"intervalSeconds":30}})"},
        {{{"updates.owner", JSONValue()}}, R"({"updates":{"owner":null}})"},
        {{{"", 1}}, "{}"},
        {{{"...", 1}}, "{}"},
        {{{".a..b.", 1}}, R"({"a":{"b":1}})"},
        {{{"a", 1}, {"a.b", 2}}, R"({"a":{"b":2}})"}, // "a" comes first: the number gives way to an object
        {{{"a.b", 2}, {"a.c", JSONValue::Array{}}}, R"({"a":{"b":2,"c":[]}})"},
        {{{"a", json(R"({"x":1})")}, {"a.y", 2}}, R"({"a":{"x":1,"y":2}})"},
        {{{"a.b", 1}, {"a.b.c", 2}}, R"({"a":{"b":{"c":2}}})"},
        {{{"x", json(R"({"k":null})")}}, R"({"x":{"k":null}})"},
    };
    for (const Case& c : cases) {
        // Both sides go through the same encoder, so a mismatch is reported as readable JSON text.
        EXPECT_EQ(MirvaloJSON::encode(PanelForm::mergePatch(c.changes)), MirvaloJSON::encode(json(c.patch)))
            << c.patch;
    }
}

// The result is safe unless a named field raises it, and the order of the keys does not matter. A
// key that names no field adds nothing: this covers unknown names, the name of a group, and
// "$.danger", whose prefix is not stripped here.
TEST(PanelForm, TheRiskOfChangesIsTheHighestOfTheFieldsTheyName)
{
    // In both pairs that share a key the higher risk is listed first, so a lookup in which the
    // last field wins would fail.
    const std::vector<PanelField> fields = {
        field({"safe"}, RiskLevel::safe),
        field({"group", "disruptive"}, RiskLevel::disruptive),
        field({"danger"}, RiskLevel::dangerous),
        // Two fields under the key "a.b": the higher risk counts.
        field({"a.b"}, RiskLevel::disruptive),
        field({"a", "b"}, RiskLevel::safe),
        field({"c", "d"}, RiskLevel::dangerous),
        field({"c.d"}, RiskLevel::safe),
    };
    struct Case {
        std::vector<std::string_view> changed;
        RiskLevel risk;
    };
    const Case cases[] = {
        {{}, RiskLevel::safe},
        {{"unknown", "group"}, RiskLevel::safe},
        {{"safe"}, RiskLevel::safe},
        {{"group.disruptive"}, RiskLevel::disruptive},
        {{"group.disruptive", "danger"}, RiskLevel::dangerous},
        {{"danger", "safe"}, RiskLevel::dangerous},
        {{"a.b"}, RiskLevel::disruptive},
        {{"c.d"}, RiskLevel::dangerous},
        {{"$.danger"}, RiskLevel::safe},
    };
    for (const Case& c : cases)
        EXPECT_EQ(PanelForm::aggregateRisk(c.changed, fields), c.risk) << testing::PrintToString(c.changed);
    // Any sequence of keys: the keys of the form's change map.
    const std::map<std::string, JSONValue> changes = {{"safe", 1}, {"group.disruptive", 2}};
    EXPECT_EQ(PanelForm::aggregateRisk(std::views::keys(changes), fields), RiskLevel::disruptive);
    EXPECT_EQ(PanelForm::aggregateRisk(std::vector<std::string>{"danger"}, fields), RiskLevel::dangerous);
}

// At most one leading "$" is removed, then at most one leading ".", and the rest is left alone.
// "$..a" loses the "$" and one dot and gives ".a"; "$$.a" loses one "$" and gives "$.a", because
// the next character is not a dot.
TEST(PanelForm, AViolationPathMapsBackToItsFieldKey)
{
    struct Case {
        const char* path;
        const char* key;
    };
    const Case cases[] = {
        {"$.a.b", "a.b"}, {"$a", "a"},     {".a", "a"},   {"$", ""},       {"a.b", "a.b"},
        {"", ""},         {"$$.a", "$.a"}, {"$..a", ".a"}, {"$.", ""},     {"..a", ".a"},
    };
    for (const Case& c : cases) EXPECT_EQ(PanelForm::fieldKey(c.path), c.key) << c.path;

    // Every field of a schema finds itself again from the agent's violation path.
    const std::vector<PanelField> fields =
        PanelForm::fields(schema(R"({"properties":{"a":{"type":"object","properties":{"b":{"type":"integer"}}},"c":{"type":"string"}}})"));
    for (const PanelField& f : fields) EXPECT_EQ(PanelForm::fieldKey("$." + f.key()), f.key());
}

// Text is not trimmed, and a select does not check it against its options: "1,5" is accepted by a
// select that offers just "otra" and by one that offers nothing. It stays a JSON string, even
// where it looks like a number.
TEST(PanelForm, TextAndSelectTakeTheTextAsItIsAndToggleNever)
{
    const char* texts[] = {"", " con blancos ", "1,5", "otra", "\n"};
    for (const char* text : texts) {
        EXPECT_EQ(PanelForm::parse(text, Kind::text()), JSONValue(text)) << text;
        EXPECT_EQ(PanelForm::parse(text, Kind::select({"otra"})), JSONValue(text)) << text;
        EXPECT_EQ(PanelForm::parse(text, Kind::select({})), JSONValue(text)) << text;
        EXPECT_EQ(PanelForm::parse(text, Kind::toggle()), std::nullopt) << text;
    }
    // Even the spelling of a boolean gives no value for a toggle.
    EXPECT_EQ(PanelForm::parse("true", Kind::toggle()), std::nullopt);
}
