#pragma once

// The schema language of service configuration, tool input and privileged-operation
// arguments: a subset of JSON Schema with a risk level per field ("x-risk"). A schema is a
// tree of `SchemaNode` values; validating a `JSONValue` against it yields the findings as
// `SchemaViolation`s. Everything here is a plain value: no state is kept between calls.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "MirvaloProtocol/JSONValue.h"

namespace mirvalo {

namespace ICUText {
class Regex;
}

enum class SchemaType { string, number, integer, boolean, object, array };
// "string", "number", "integer", "boolean", "object", "array".
std::string_view rawValue(SchemaType type) noexcept;
// Only the exact texts; anything else gives nothing.
std::optional<SchemaType> schemaTypeFromRawValue(std::string_view text) noexcept;

// The risk of changing a field; what each level permits is decided by the configuration.
enum class RiskLevel { safe, disruptive, dangerous };
// "safe", "disruptive", "dangerous".
std::string_view rawValue(RiskLevel level) noexcept;
std::optional<RiskLevel> riskLevelFromRawValue(std::string_view text) noexcept;

// One finding of a validation: where, which rule, and the Spanish explanation.
struct SchemaViolation {
    std::string path{};
    std::string rule{};
    std::string message{};

    // path + ": [" + rule + "] " + message.
    std::string description() const;

    friend bool operator==(const SchemaViolation&, const SchemaViolation&) = default;
};

// The regular expression of a node, compiled once when the text is set and kept with it.
// An invalid expression is kept too, as text: validation reports it on every string.
class SchemaPattern {
public:
    SchemaPattern(std::string text);
    SchemaPattern(const char* text) : SchemaPattern(std::string(text)) {}

    const std::string& text() const noexcept { return text_; }
    bool isValid() const noexcept { return compiled_ != nullptr; }
    // A match anywhere in `value`; false for an invalid expression.
    bool search(std::string_view value) const;

    // Patterns are equal when their texts are.
    friend bool operator==(const SchemaPattern& a, const SchemaPattern& b) noexcept { return a.text_ == b.text_; }

private:
    std::string text_;
    std::shared_ptr<const ICUText::Regex> compiled_;
};

struct SchemaNode;

// One node held by a shared, immutable pointer, so that a node can hold the node of its array
// items. Its JSON form is the boxed node's; boxes are equal when their nodes are.
class SchemaBox {
public:
    explicit SchemaBox(SchemaNode node);

    const SchemaNode& value() const noexcept { return *node_; }

    friend bool operator==(const SchemaBox& a, const SchemaBox& b);

private:
    std::shared_ptr<const SchemaNode> node_;
};

// Every field is optional; an absent field places no constraint. Build one in code with
// designated initializers: SchemaNode{.type = SchemaType::integer, .minimum = 1}.
struct SchemaNode {
    std::optional<SchemaType> type{};
    std::optional<std::string> description{};
    std::optional<RiskLevel> xRisk{};                              // "x-risk"
    std::optional<std::map<std::string, SchemaNode>> properties{}; // the declared members of an object
    std::optional<std::vector<std::string>> required{};            // member names an object must have
    std::optional<std::vector<JSONValue>> enumValues{};            // "enum": the admitted values
    std::optional<double> minimum{};                               // inclusive
    std::optional<double> maximum{};                               // inclusive
    std::optional<std::int64_t> minLength{};                       // inclusive, in grapheme clusters
    std::optional<std::int64_t> maxLength{};                       // inclusive, in grapheme clusters
    std::optional<SchemaPattern> pattern{};                        // a string must contain a match
    std::optional<SchemaBox> items{};                              // the schema of every array element
    std::optional<JSONValue> defaultValue{};                       // "default"; never validated
    std::optional<bool> additionalProperties{};                    // absent: undeclared members allowed

    // Reads the JSON form: every key optional, null counts as absent, unknown keys ignored.
    // Fails with a DecodingError for an unknown "type" or "x-risk" text, a non-boolean
    // "additionalProperties", a fractional length, or any value of the wrong JSON type.
    static SchemaNode decode(const boost::json::value& tree, const std::string& path = {});
    // Only the present fields; a present default holding null is written as "default": null.
    boost::json::value toJSON() const;

    // The findings for `value`, found at `path` in its document ("$" for the root). A type
    // mismatch is the only finding of its node; otherwise the enumeration finding, then the
    // checks for the value's kind, and for an object every "required" finding before those
    // of its members. Never fails.
    std::vector<SchemaViolation> validate(const JSONValue& value, const std::string& path) const;

    // Every declared property, at any depth, must have a non-blank description and a risk
    // level. Properties are visited by name in code-point order, depth first; array items are
    // reached through path + "[]".
    std::vector<SchemaViolation> configDocumentationViolations(const std::string& path) const;

    friend bool operator==(const SchemaNode&, const SchemaNode&) = default;
};

} // namespace mirvalo
