/*
 * Exercises a schema node in three roles: as JSON that is read and written, as a validator of
 * values, and as a schema checked for its own documentation. Small helpers parse a schema text,
 * run it on a value text and turn the violations into "path: [rule] message" strings, so that a
 * table row can state its findings literally. Result lists are compared whole, which makes the
 * order of findings and the exact Spanish wording part of what is pinned here. The documentation
 * tests take another route: they walk the schema alone, with no value.
 */
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "MirvaloProtocol/MirvaloJSON.h"
#include "MirvaloProtocol/SchemaNode.h"

using namespace mirvalo;

namespace {

// A DecodingError passes through to the caller; the refusal test depends on that to read the
// error's path.
SchemaNode schema(const char* json)
{
    return SchemaNode::decode(MirvaloJSON::parse(json));
}

// Keeps the validator's order, so comparing the returned list also checks the sequence in which
// findings are reported.
std::vector<std::string> descriptions(const std::vector<SchemaViolation>& violations)
{
    std::vector<std::string> texts;
    for (const SchemaViolation& violation : violations) texts.push_back(violation.description());
    return texts;
}

// Paths start at "$": a finding on the value itself reads "$: ..." and one on its member a reads
// "$.a: ...".
std::vector<std::string> validate(const char* schemaJSON, const char* valueJSON)
{
    return descriptions(schema(schemaJSON).validate(MirvaloJSON::decode(valueJSON), "$"));
}

using Findings = std::vector<std::string>;

} // namespace

// ---- JSON form ---------------------------------------------------------------------------

TEST(SchemaNode, ReadsAndWritesEveryField)
{
    // This text is also the expected output of the encoder below, so it has no spaces and its keys
    // stand in byte order. That is why "maxLength" comes before "maximum": a capital L sorts
    // before a small i. Moving a key would break the writing half of the test while the reading
    // half still passed.
    const char* text =
        R"({"additionalProperties":false,"default":{"port":8080},"description":"Servidor","enum":[1,"a",null],)"
        R"("items":{"type":"string"},"maxLength":9,"maximum":65535,"minLength":1,"minimum":0.5,"pattern":"^[a-z]+$",)"
        R"("properties":{"port":{"type":"integer","x-risk":"disruptive"}},"required":["port"],"type":"object",)"
        R"("x-risk":"dangerous"})";
    const SchemaNode node = schema(text);

    // Built field by field, so that a member the decoder dropped is noticed here and not only in
    // the text comparison. Designated initializers must follow the declaration order of the fields
    // in SchemaNode, which is not the key order of the text.
    SchemaNode expected{
        .type = SchemaType::object,
        .description = "Servidor",
        .xRisk = RiskLevel::dangerous,
        .properties = std::map<std::string, SchemaNode>{
            {"port", SchemaNode{.type = SchemaType::integer, .xRisk = RiskLevel::disruptive}}},
        .required = std::vector<std::string>{"port"},
        .enumValues = std::vector<JSONValue>{1, "a", nullptr},
        .minimum = 0.5,
        .maximum = 65535,
        .minLength = 1,
        .maxLength = 9,
        .pattern = "^[a-z]+$",
        .items = SchemaBox(SchemaNode{.type = SchemaType::string}),
        .defaultValue = MirvaloJSON::decode(R"({"port":8080})"),
        .additionalProperties = false,
    };
    EXPECT_EQ(node, expected);
    EXPECT_EQ(MirvaloJSON::encode(node.toJSON()), text);
    // Absent fields are left out of the output instead of being written as null, so an empty node
    // gives an empty object.
    EXPECT_EQ(MirvaloJSON::encode(SchemaNode{}.toJSON()), "{}");
}

TEST(SchemaNode, NullCountsAsAbsentAndUnknownKeysAreDropped)
{
    // Comparing with a default-built node shows that null leaves no trace: the fields are not set
    // to some empty value.
    EXPECT_EQ(schema(R"({"default": null, "type": null, "pattern": null})"), SchemaNode{});
    EXPECT_EQ(schema(R"({"format": "uri", "$id": "x", "type": "string"})"), SchemaNode{.type = SchemaType::string});

    // A default that holds null itself is written, and reads back as no default.
    const SchemaNode withNull{.defaultValue = JSONValue(nullptr)};
    EXPECT_EQ(MirvaloJSON::encode(withNull.toJSON()), R"({"default":null})");
    // This state does not survive a round trip: {"default":null} goes out, the rule that null
    // means absent applies on the way back, and the resulting empty node would be written as {}.
    EXPECT_EQ(SchemaNode::decode(withNull.toJSON()), SchemaNode{});
}

// A document that steps outside the language is refused with the path of the offending member,
// even for forms that JSON Schema itself allows, such as a list of types or a boolean under
// "items".
TEST(SchemaNode, RefusesDocumentsOutsideTheLanguage)
{
    struct Case {
        const char* json;
        // Keys joined by dots from the root of the schema, with "properties" and "items" included
        // as steps. It is empty when the document itself is at fault, as with an array in place of
        // an object.
        const char* path;
    };
    // Type names match by exact case, so "String" fails just as "text" does. Lengths must be whole
    // numbers: 2.5 is refused, and so is the text "2". The nested rows show the path growing on
    // the way down, for example items, then items.items, then items.items.type.
    const Case cases[] = {
        {R"({"type": "text"})", "type"},
        {R"({"type": "String"})", "type"},
        {R"({"type": ["string"]})", "type"},
        {R"({"x-risk": "high"})", "x-risk"},
        {R"({"additionalProperties": {"type": "string"}})", "additionalProperties"},
        {R"({"minLength": 2.5})", "minLength"},
        {R"({"maxLength": "2"})", "maxLength"},
        {R"({"minimum": "1"})", "minimum"},
        {R"({"required": "a"})", "required"},
        {R"({"items": true})", "items"},
        {R"({"properties": {"a": {"x-risk": "HIGH"}}})", "properties.a.x-risk"},
        {R"({"items": {"items": {"type": "null"}}})", "items.items.type"},
        {R"([])", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        try {
            schema(c.json);
            // The only check of a row sits in the catch block, so without this line a document
            // that decoded by mistake would pass unnoticed.
            ADD_FAILURE() << "decoded";
        } catch (const DecodingError& error) {
            EXPECT_EQ(error.path(), c.path);
        }
    }
}

// Child schemas under "items" sit in a SchemaBox, and two boxes made separately must be equal when
// the nodes inside them are.
TEST(SchemaNode, EqualityComparesContentNotSharing)
{
    // Properties are held in a std::map, so the order in which the text lists them plays no part.
    EXPECT_EQ(schema(R"({"properties": {"a": {}, "b": {"type": "string"}}})"),
              schema(R"({"properties": {"b": {"type": "string"}, "a": {}}})"));
    EXPECT_EQ(SchemaNode{.items = SchemaBox(SchemaNode{.minimum = 1})},
              SchemaNode{.items = SchemaBox(SchemaNode{.minimum = 1.0})});
    EXPECT_NE(SchemaNode{.items = SchemaBox(SchemaNode{.minimum = 1})},
              SchemaNode{.items = SchemaBox(SchemaNode{.minimum = 2})});
    EXPECT_NE(SchemaNode{.pattern = "a"}, SchemaNode{.pattern = "b"});
    // The order of "required" counts, as it also decides the order of the findings. The extra
    // parentheses keep the preprocessor from splitting the macro argument at the commas inside the
    // braces.
    EXPECT_NE((SchemaNode{.required = std::vector<std::string>{"a", "b"}}),
              (SchemaNode{.required = std::vector<std::string>{"b", "a"}}));
    // An empty "properties" differs from none at all. Validation needs the distinction, because
    // "additionalProperties": false takes effect only when "properties" is present.
    EXPECT_NE((SchemaNode{.properties = std::map<std::string, SchemaNode>{}}), SchemaNode{});
}

// ---- Validation --------------------------------------------------------------------------

TEST(SchemaValidation, TypeMismatchIsTheOnlyFindingOfItsNode)
{
    struct Case {
        const char* schema;
        const char* value;
        // The complete list in order; an empty one means that the value is valid.
        Findings expected;
    };
    // A whole number counts as integer however it is written, so 42.0 passes and 42.5 arrives as
    // number. 9007199254740992 is 2^53, where doubles stop telling neighbouring integers apart
    // (2^53 + 1 rounds to the same double), and it is treated as number. The row with "minLength"
    // and "enum" would fail those checks too, yet it yields the type finding alone, because a
    // mismatch ends the work on that node.
    const Case cases[] = {
        {"{}", "null", {}},
        {R"({"type": "integer"})", "42", {}},
        {R"({"type": "integer"})", "42.0", {}},
        {R"({"type": "integer"})", "42.5", {"$: [type] se esperaba integer, llegó number"}},
        {R"({"type": "integer"})", R"("42")", {"$: [type] se esperaba integer, llegó string"}},
        {R"({"type": "integer"})", "null", {"$: [type] se esperaba integer, llegó null"}},
        {R"({"type": "integer"})", "9007199254740992", {"$: [type] se esperaba integer, llegó number"}},
        {R"({"type": "number"})", "7", {}},
        {R"({"type": "boolean"})", "0", {"$: [type] se esperaba boolean, llegó integer"}},
        {R"({"type": "string", "minLength": 5, "enum": ["x"]})", "12",
         {"$: [type] se esperaba string, llegó integer"}},
        {R"({"type": "object", "required": ["a"], "properties": {"a": {"type": "string"}}})", "[]",
         {"$: [type] se esperaba object, llegó array"}},
        // A mismatch inside a member hides that member's children only.
        {R"({"properties": {"a": {"type": "object", "required": ["x"]}, "b": {"type": "string"}}})",
         R"({"a": 1, "b": 2})",
         {"$.a: [type] se esperaba object, llegó integer", "$.b: [type] se esperaba string, llegó integer"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.schema) + " against " + c.value);
        EXPECT_EQ(validate(c.schema, c.value), c.expected);
    }
}

// Once the type fits, a failed check does not stop the next one. The order is "enum", then the
// checks for the value's kind: "minimum" before "maximum" for numbers, lengths before "pattern"
// for strings.
TEST(SchemaValidation, ChecksFollowTheValueKindInTheirOrder)
{
    struct Case {
        const char* schema;
        // Combining accents are written as byte escapes in ordinary literals, because a raw string
        // would keep the backslashes. The literal with three accents is cut into pieces since a
        // hex escape takes in as many hex digits as follow, and the next letter e is one.
        const char* value;
        Findings expected;
    };
    const Case cases[] = {
        // Enumerations: JSON equality, numbers as doubles, objects as maps, text case exact.
        {R"({"enum": ["a", "b"], "maxLength": 1})", R"("abc")",
         {"$: [enum] valor fuera del conjunto admitido (2 opciones)", "$: [maxLength] largo 3 > máximo 1"}},
        {R"({"enum": ["a"]})", R"("A")", {"$: [enum] valor fuera del conjunto admitido (1 opciones)"}},
        {R"({"enum": []})", "null", {"$: [enum] valor fuera del conjunto admitido (0 opciones)"}},
        {R"({"enum": [1, {"a": 1, "b": [true]}]})", "1.0", {}},
        {R"({"enum": [1, {"a": 1, "b": [true]}]})", R"({"b": [true], "a": 1})", {}},
        {R"({"enum": [1]})", "true", {"$: [enum] valor fuera del conjunto admitido (1 opciones)"}},
        // Bounds, with numbers written as the shortest text plus ".0" when integral.
        {R"({"minimum": 1, "maximum": 10})", "1", {}},
        {R"({"minimum": 1, "maximum": 10})", "10", {}},
        {R"({"minimum": 1, "maximum": 10})", "0", {"$: [minimum] 0.0 < mínimo 1.0"}},
        {R"({"minimum": 1, "maximum": 10})", "10.5", {"$: [maximum] 10.5 > máximo 10.0"}},
        {R"({"maximum": 65535})", "70000", {"$: [maximum] 70000.0 > máximo 65535.0"}},
        {R"({"minimum": 5, "maximum": 1})", "3", {"$: [minimum] 3.0 < mínimo 5.0", "$: [maximum] 3.0 > máximo 1.0"}},
        {R"({"minimum": 0.25})", "-0.000001", {"$: [minimum] -1e-06 < mínimo 0.25"}},
        // Lengths in grapheme clusters.
        {R"({"minLength": 4})", R"("año")", {"$: [minLength] largo 3 < mínimo 4"}},
        {R"({"maxLength": 3})", "\"an\xcc\x83o\"", {}},
        {R"({"maxLength": 2})", "\"e\xcc\x81" "e\xcc\x81" "e\xcc\x81\"", {"$: [maxLength] largo 3 > máximo 2"}},
        {R"({"minLength": 1})", R"("")", {"$: [minLength] largo 0 < mínimo 1"}},
        // Patterns are searched anywhere in the text.
        {R"({"pattern": "[0-9]+"})", R"("ab12")", {}},
        {R"({"pattern": "^[0-9]+$"})", R"("ab12")", {"$: [pattern] no coincide con /^[0-9]+$/"}},
        {R"({"pattern": "^[0-9]+$"})", R"("12\n")", {}},
        {R"({"pattern": "^abc$"})", R"("ABC")", {"$: [pattern] no coincide con /^abc$/"}},
        {R"({"pattern": "("})", R"("x")", {"$: [pattern] el pattern del schema es inválido: /(/"}},
        {R"({"pattern": "("})", "5", {}},
        // A match that backtracks for too long gives up: the text is refused.
        {R"({"pattern": "^(a+)+$"})", R"("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa!")",
         {"$: [pattern] no coincide con /^(a+)+$/"}},
        {R"({"enum": ["abc"], "minLength": 5, "pattern": "^x"})", R"("yy")",
         {"$: [enum] valor fuera del conjunto admitido (1 opciones)", "$: [minLength] largo 2 < mínimo 5",
          "$: [pattern] no coincide con /^x/"}},
        // Constraints of another kind do nothing.
        {R"({"minLength": 5})", "12", {}},
        {R"({"minimum": 3, "minLength": 2})", R"("a")", {"$: [minLength] largo 1 < mínimo 2"}},
        {R"({"minimum": 3, "minLength": 2})", "1", {"$: [minimum] 1.0 < mínimo 3.0"}},
        {R"({"items": {"type": "string"}, "required": ["a"]})", "true", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.schema) + " against " + c.value);
        EXPECT_EQ(validate(c.schema, c.value), c.expected);
    }
}

// Each step down extends the path: ".name" for a member, "[i]" with a zero-based index for an
// array element. In [[0], [0, 1]] the offending 1 is element 1 of element 1, which gives $[1][1].
TEST(SchemaValidation, ArraysAndObjectsReportAtTheirMembersPaths)
{
    struct Case {
        const char* schema;
        const char* value;
        Findings expected;
    };
    // The "required" list is walked as written, so a name listed twice is reported twice, and a
    // name needs no entry under "properties" to be required. Presence is decided by the key, not
    // by its value: a null satisfies "required" and then goes on to fail the type check.
    const Case cases[] = {
        {R"({"type": "array", "items": {"type": "string"}})", R"(["a", 1, "c", true])",
         {"$[1]: [type] se esperaba string, llegó integer", "$[3]: [type] se esperaba string, llegó boolean"}},
        {R"({"type": "object", "required": ["a", "b"], "properties": {"a": {"type": "string"}}})", "{}",
         {"$.a: [required] campo requerido ausente", "$.b: [required] campo requerido ausente"}},
        // A member holding null is present.
        {R"({"type": "object", "required": ["a", "b"], "properties": {"a": {"type": "string"}}})",
         R"({"a": null, "b": 1})", {"$.a: [type] se esperaba string, llegó null"}},
        // Every "required" finding comes before the members' findings.
        {R"({"required": ["z"], "properties": {"a": {"type": "string"}}})", R"({"a": 1})",
         {"$.z: [required] campo requerido ausente", "$.a: [type] se esperaba string, llegó integer"}},
        {R"({"required": ["a", "a"]})", "{}",
         {"$.a: [required] campo requerido ausente", "$.a: [required] campo requerido ausente"}},
        // Undeclared members are refused only when "properties" is there to declare them.
        {R"({"properties": {}, "additionalProperties": false})", R"({"x": 1})",
         {"$.x: [additionalProperties] campo no declarado en el schema"}},
        {R"({"additionalProperties": false})", R"({"x": 1})", {}},
        {R"({"properties": {"a": {}}})", R"({"x": 1})", {}},
        {R"({"properties": {"a": {}}, "additionalProperties": true})", R"({"x": 1})", {}},
        // Nested paths through members and items.
        {R"({"properties": {"list": {"type": "array", "items": {"type": "object", "properties":)"
         R"( {"name": {"type": "string", "minLength": 1}}, "additionalProperties": false}}}})",
         R"({"list": [{"name": "a"}, {"name": ""}, {"name": "b", "extra": 0}]})",
         {"$.list[1].name: [minLength] largo 0 < mínimo 1",
          "$.list[2].extra: [additionalProperties] campo no declarado en el schema"}},
        {R"({"items": {"items": {"maximum": 0}}})", "[[0], [0, 1]]", {"$[1][1]: [maximum] 1.0 > máximo 0.0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.schema) + " against " + c.value);
        EXPECT_EQ(validate(c.schema, c.value), c.expected);
    }
}

// The other tests compare joined descriptions, which would not show text sitting in the wrong
// field; this one looks at path, rule and message separately.
TEST(SchemaValidation, FindingsCarryPathRuleAndMessage)
{
    const SchemaNode node{.maximum = 65535};
    // The second argument is the path of the value being validated, used as the start of what is
    // reported. Any prefix works, not only "$".
    const std::vector<SchemaViolation> found = node.validate(JSONValue(70000), "$.port");
    // Has to stop the test on a mismatch, since reading found[0] from an empty vector is
    // undefined.
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0], (SchemaViolation{"$.port", "maximum", "70000.0 > máximo 65535.0"}));
    EXPECT_EQ(found[0].description(), "$.port: [maximum] 70000.0 > máximo 65535.0");
}

TEST(SchemaValidation, SchemasBuiltInCodeKeepTheirPatternCompiled)
{
    SchemaNode node{.type = SchemaType::string, .pattern = "^[0-9]+$"};
    // Copied before the pattern changes, so the last check can show that the two nodes do not
    // influence each other.
    const SchemaNode copy = node;
    EXPECT_TRUE(node.validate("123", "$").empty());
    // Changed after a validation has already run with the old pattern. The next call must go by
    // the new text: an answer still based on "^[0-9]+$" would accept "123" and report nothing.
    node.pattern = "(";
    EXPECT_EQ(descriptions(node.validate("123", "$")), Findings{"$: [pattern] el pattern del schema es inválido: /(/"});
    EXPECT_TRUE(copy.validate("123", "$").empty());
}

// ---- Documentation check -----------------------------------------------------------------

TEST(SchemaDocumentation, EveryPropertyNeedsADescriptionAndARiskLevel)
{
    // A description made of blanks counts as missing, so a lacks both items, and its child c,
    // being empty, lacks both as well. Findings for a property come before those of its children,
    // with the description before the risk level. The property b is complete and adds nothing.
    const SchemaNode node = schema(R"({"properties": {
        "b": {"description": "Bien", "x-risk": "safe"},
        "a": {"description": "  ", "properties": {"c": {}}}
    }})");
    EXPECT_EQ(descriptions(node.configDocumentationViolations("$")),
              (Findings{"$.a: [doc.description] todo campo de configuración exige description",
                        "$.a: [doc.x-risk] todo campo de configuración exige x-risk (safe|disruptive|dangerous)",
                        "$.a.c: [doc.description] todo campo de configuración exige description",
                        "$.a.c: [doc.x-risk] todo campo de configuración exige x-risk (safe|disruptive|dangerous)"}));
}

TEST(SchemaDocumentation, ReachesItemsThroughBracketsAndTrimsOnlyBlanks)
{
    // The escapes in this raw string are left for the JSON parser to resolve. A no-break space and
    // a tab are trimmed away, so name has no description, whereas the line break in note is kept
    // and counts as one. Items have no index in a schema, hence the empty brackets in list[].name.
    // U+00E9 sorts after z, which is U+007A.
    const SchemaNode node = schema(R"({"properties": {
        "list": {"description": "Lista", "x-risk": "safe", "type": "array",
                 "items": {"properties": {"name": {"x-risk": "safe", "description": "\u00a0\t"}}}},
        "note": {"description": "\n", "x-risk": "dangerous"},
        "\u00e9": {"x-risk": "safe"},
        "z": {"x-risk": "safe"}
    }})");
    // The root and the items node need no description; names go in code-point order.
    EXPECT_EQ(descriptions(node.configDocumentationViolations("configSchema")),
              (Findings{"configSchema.list[].name: [doc.description] todo campo de configuración exige description",
                        "configSchema.z: [doc.description] todo campo de configuración exige description",
                        "configSchema.\u00e9: [doc.description] todo campo de configuración exige description"}));
    // With no properties there is nothing to document, and the root itself is exempt.
    EXPECT_TRUE(SchemaNode{}.configDocumentationViolations("$").empty());
}
