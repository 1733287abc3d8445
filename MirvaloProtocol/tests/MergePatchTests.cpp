/*
 * Exercises MergePatch in three directions: applying a patch, listing the paths a patch touches,
 * and deriving a patch from two documents. Inputs are written as JSON text and decoded by json().
 * Most results are encoded again before they are compared, which makes member order irrelevant and
 * leaves readable text in a failure. A round trip over several documents then ties diff() and
 * apply() together.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "MirvaloProtocol/MergePatch.h"
#include "MirvaloProtocol/MirvaloJSON.h"

using namespace mirvalo;

namespace {

// Malformed text in a test table throws from decode(), so a typing mistake ends the test instead
// of comparing wrong values.
JSONValue json(const char* text)
{
    return MirvaloJSON::decode(text);
}

struct PatchCase {
    const char* target;
    const char* patch;
    const char* result;
};

// apply() takes the patch first and the target second, the reverse of the field order in
// PatchCase. The expected text is decoded and encoded as well, so it need not be written in
// canonical form.
void expectApplies(const PatchCase& c)
{
    SCOPED_TRACE(std::string("patch ") + c.patch + " to " + c.target);
    EXPECT_EQ(MirvaloJSON::encode(MergePatch::apply(json(c.patch), json(c.target))),
              MirvaloJSON::encode(json(c.result)));
}

} // namespace

TEST(MergePatch, AppliesTheExamplesOfRFC7396)
{
    // A null in the patch removes a member, but a null already in the target stays: {"e":null}
    // patched with {"a":1} keeps "e". Arrays are replaced whole, never merged by element.
    const PatchCase cases[] = {
        {R"({"a":"b"})", R"({"a":"c"})", R"({"a":"c"})"},
        {R"({"a":"b"})", R"({"b":"c"})", R"({"a":"b","b":"c"})"},
        {R"({"a":"b"})", R"({"a":null})", R"({})"},
        {R"({"a":"b","b":"c"})", R"({"a":null})", R"({"b":"c"})"},
        {R"({"a":["b"]})", R"({"a":"c"})", R"({"a":"c"})"},
        {R"({"a":"c"})", R"({"a":["b"]})", R"({"a":["b"]})"},
        {R"({"a":{"b":"c"}})", R"({"a":{"b":"d","c":null}})", R"({"a":{"b":"d"}})"},
        {R"({"a":[{"b":"c"}]})", R"({"a":[1]})", R"({"a":[1]})"},
        {R"(["a","b"])", R"(["c","d"])", R"(["c","d"])"},
        {R"({"a":"b"})", R"(["c"])", R"(["c"])"},
        {R"({"a":"foo"})", R"(null)", R"(null)"},
        {R"({"a":"foo"})", R"("bar")", R"("bar")"},
        {R"({"e":null})", R"({"a":1})", R"({"a":1,"e":null})"},
        {R"([1,2])", R"({"a":"b","c":null})", R"({"a":"b"})"},
        {R"({})", R"({"a":{"bb":{"ccc":null}}})", R"({"a":{"bb":{}}})"},
    };
    for (const PatchCase& c : cases) expectApplies(c);
}

TEST(MergePatch, AppliesToOtherTargets)
{
    // An object patch on a target that is not an object starts from an empty object, so 5 patched
    // with {} becomes {}. Removing an absent member changes nothing.
    const PatchCase cases[] = {
        {R"({"a":1,"b":2})", R"({"a":null})", R"({"b":2})"},
        {R"({"b":2})", R"({"a":null})", R"({"b":2})"},
        {R"({"a":5})", R"({"a":{"b":1}})", R"({"a":{"b":1}})"},
        {R"({})", R"({"a":{"b":null}})", R"({"a":{}})"},
        {R"({"a":{"b":1}})", R"([1])", R"([1])"},
        {R"(5)", R"(null)", R"(null)"},
        {R"(5)", R"({"a":1})", R"({"a":1})"},
        {R"(5)", R"({})", R"({})"},
        {R"({"a":{"b":{"c":1,"d":2}},"e":3})", R"({"a":{"b":{"c":null,"x":[]}}})", R"({"a":{"b":{"d":2,"x":[]}},"e":3})"},
        {R"({"a":1})", R"({})", R"({"a":1})"},
    };
    for (const PatchCase& c : cases) expectApplies(c);
}

// Names are sorted within each object before descending, which differs from sorting the finished
// paths.
TEST(MergePatch, AffectedPathsGoDepthFirstWithNamesAscendingAtEachLevel)
{
    struct Case {
        const char* patch;
        std::vector<std::string> paths;
    };
    // Empty objects add no path. Names are joined with dots and not escaped, so a member "a.b" and
    // a nested a, b both give "$.a.b", and the repeat is kept. A patch that is not an object
    // yields the root alone.
    const Case cases[] = {
        {R"({"b":1,"a":{"y":null,"x":[1]}})", {"$.a.x", "$.a.y", "$.b"}},
        // One sort over the whole list would put "$.a-b" (0x2D) before "$.a.x" (0x2E) and
        // "$.a.b" before "$.a.z".
        {R"({"a-b":true,"a":{"x":"s"}})", {"$.a.x", "$.a-b"}},
        {R"({"a.b":2,"a":{"z":1}})", {"$.a.z", "$.a.b"}},
        {R"({"a":{"b":{"c":{"d":null}},"a":0},"b":{}})", {"$.a.a", "$.a.b.c.d"}},
        {R"({"a.b":1,"a":{"b":2}})", {"$.a.b", "$.a.b"}},
        {R"({})", {}},
        {R"({"a":{}})", {}},
        {R"(5)", {"$"}},
        {R"(null)", {"$"}},
        {R"([{"a":1}])", {"$"}},
    };
    for (const Case& c : cases) EXPECT_EQ(MergePatch::affectedPaths(json(c.patch), "$"), c.paths) << c.patch;
}

// Members that did not change are left out at every depth, and removed ones appear as null.
TEST(MergePatch, DiffGivesTheSmallestPatch)
{
    struct Case {
        const char* from;
        const char* to;
        const char* patch;
    };
    // Numbers compare by value, so 1 equals 1.0 and 0 equals -0.0, giving {}. The string "1" and
    // the number 1 differ. Equal documents give {} even when they are scalars, while a changed
    // array is carried whole.
    const Case cases[] = {
        {R"({"a":1,"b":2})", R"({"a":1,"c":3})", R"({"b":null,"c":3})"},
        {R"({"a":{"x":1,"y":2}})", R"({"a":{"x":1,"y":3}})", R"({"a":{"y":3}})"},
        {R"({"a":{"b":{"c":1,"d":[1]},"e":true},"f":"s"})", R"({"a":{"b":{"c":1,"d":[2]},"e":true},"f":"s"})",
         R"({"a":{"b":{"d":[2]}}})"},
        {R"({"a":{"b":{"c":1}}})", R"({"a":{"b":{}}})", R"({"a":{"b":{"c":null}}})"},
        {R"({"a":[1,2]})", R"({"a":[1,3]})", R"({"a":[1,3]})"},
        {R"({"a":{"x":1}})", R"({"a":[1]})", R"({"a":[1]})"},
        {R"({"a":"1"})", R"({"a":1})", R"({"a":1})"},
        {R"({"a":1})", R"({"a":1.0})", R"({})"},
        {R"({"a":0})", R"({"a":-0.0})", R"({})"},
        {R"({"a":1})", R"({"a":null})", R"({"a":null})"},
        {R"(5)", R"(5)", R"({})"},
        {R"(5)", R"(6)", R"(6)"},
        {R"({"a":1})", R"(7)", R"(7)"},
        {R"([1])", R"({"a":1})", R"({"a":1})"},
        {R"(null)", R"(null)", R"({})"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(MirvaloJSON::encode(MergePatch::diff(json(c.from), json(c.to))), MirvaloJSON::encode(json(c.patch)))
            << c.from << " -> " << c.to;
    }
}

TEST(MergePatch, ApplyingADiffGivesTheNewObject)
{
    // None of these has an object member that is null, as a patch could not express it. The null
    // under "x" is inside an array, which is copied whole and so survives.
    const char* const documents[] = {
        R"({})",
        R"({"a":1})",
        R"({"a":{"b":{"c":1,"d":[1,{"x":null}]},"e":true},"f":"s"})",
        R"({"a":{"b":{"c":2}},"g":{"h":{}}})",
        R"({"a":[],"f":{"s":"t"}})",
    };
    for (const char* from : documents) {
        // Every ordered pair is tried, including each document with itself, so additions, removals
        // and type changes run both ways.
        for (const char* to : documents) {
            const JSONValue patch = MergePatch::diff(json(from), json(to));
            EXPECT_EQ(MergePatch::apply(patch, json(from)), json(to)) << from << " -> " << to;
        }
    }
    // A null member can only come out as a removal.
    EXPECT_EQ(MergePatch::apply(MergePatch::diff(json(R"({"a":1})"), json(R"({"a":null})")), json(R"({"a":1})")),
              json("{}"));
}
