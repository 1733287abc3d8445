// The JSON Schema Test Suite cases that fall inside the configuration schema language: a
// group applies when its schema uses only the keywords the language shares with JSON Schema
// and reads as a `SchemaNode` (so no boolean schemas, no "null" or list types, no schema
// under "additionalProperties"). Each case's verdict must match: valid exactly when the
// validator reports nothing.
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string_view>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "MirvaloProtocol/MirvaloJSON.h"
#include "MirvaloProtocol/SchemaNode.h"

using namespace mirvalo;
namespace fs = std::filesystem;

namespace {

bool usesSharedKeywordsOnly(const boost::json::value& schema)
{
    static const std::set<std::string_view> keywords = {
        "$schema", "description", "type", "properties", "required", "enum", "minimum", "maximum",
        "minLength", "maxLength", "pattern", "items", "default", "additionalProperties"};
    const boost::json::object* object = schema.if_object();
    if (!object) return false;
    for (const auto& member : *object) {
        const std::string_view key = member.key();
        if (!keywords.contains(key)) return false;
        if (key == "items" && !usesSharedKeywordsOnly(member.value())) return false;
        if (key == "properties") {
            const boost::json::object* properties = member.value().if_object();
            if (!properties) return false;
            for (const auto& property : *properties)
                if (!usesSharedKeywordsOnly(property.value())) return false;
        }
    }
    return true;
}

std::string readFile(const fs::path& path)
{
    std::ifstream file(path, std::ios::binary);
    std::stringstream content;
    content << file.rdbuf();
    return content.str();
}

} // namespace

TEST(SchemaConformance, JSONSchemaTestSuite)
{
    const fs::path folder = fs::path(MIRVALO_SOURCE_DIR) / "tests/conformance/json-schema/tests/draft2020-12";
    int groups = 0;
    int cases = 0;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string file = entry.path().filename().string();
        const boost::json::value document = MirvaloJSON::parse(readFile(entry.path()));
        for (const boost::json::value& group : document.as_array()) {
            const boost::json::value& schemaJSON = group.at("schema");
            if (!usesSharedKeywordsOnly(schemaJSON)) continue;
            std::optional<SchemaNode> schema;
            try {
                schema = SchemaNode::decode(schemaJSON);
            } catch (const DecodingError&) {
                continue;
            }
            ++groups;
            for (const boost::json::value& test : group.at("tests").as_array()) {
                const bool valid = test.at("valid").as_bool();
                const std::vector<SchemaViolation> found = schema->validate(MirvaloJSON::fromTree(test.at("data")), "$");
                EXPECT_EQ(found.empty(), valid)
                    << file << ": " << group.at("description").as_string() << " / " << test.at("description").as_string()
                    << (found.empty() ? "" : "\n  " + found.front().description());
                ++cases;
            }
        }
    }
    // The applicable part of the suite as copied; a change here means cases were skipped or added.
    EXPECT_EQ(groups, 43);
    EXPECT_EQ(cases, 188);
}
