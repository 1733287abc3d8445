#pragma once

// The stateless layer of a configuration form: one editable field per leaf property of a
// subject's schema, and the pure functions the form works with (reading a field's value out of
// a configuration document, the merge patch of the user's changes, the risk of a set of
// changes, a validation path back to its field, and the text typed into a field as a value).

#include <map>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "MirvaloProtocol/JSONValue.h"
#include "MirvaloProtocol/SchemaNode.h"

namespace mirvalo {

struct PanelField {
    // How the value is edited.
    struct Kind {
        struct Toggle {
            friend bool operator==(const Toggle&, const Toggle&) = default;
        };
        struct Select {
            std::vector<std::string> options{}; // in schema order
            friend bool operator==(const Select&, const Select&) = default;
        };
        struct Number {
            bool isInteger = false; // the schema type is "integer"
            friend bool operator==(const Number&, const Number&) = default;
        };
        struct Text {
            friend bool operator==(const Text&, const Text&) = default;
        };

        std::variant<Toggle, Select, Number, Text> value;

        static Kind toggle() { return {Toggle{}}; }
        static Kind select(std::vector<std::string> options) { return {Select{std::move(options)}}; }
        static Kind number(bool isInteger) { return {Number{isInteger}}; }
        static Kind text() { return {Text{}}; }

        friend bool operator==(const Kind&, const Kind&) = default;
    };

    std::vector<std::string> path{}; // property names from the schema root down; never empty
    std::string label{};             // the property's own name
    std::string help{};              // its "description", or empty
    RiskLevel risk = RiskLevel::safe; // its own "x-risk"; never inherited from an enclosing object
    Kind kind = Kind::text();
    std::optional<JSONValue> defaultValue{};

    // The path joined with "." (dots inside names are not escaped); also the field's identity.
    std::string key() const;
    std::string id() const { return key(); }

    friend bool operator==(const PanelField&, const PanelField&) = default;
};

namespace PanelForm {

// The fields of the properties of `schema`, whose own path is `path`: properties sorted by
// name (Unicode scalars after NFC, so "B" comes before "a"), the leaves of a nested object
// depth first at the place of its name. Properties of type "array", and without a type, give
// no field.
std::vector<PanelField> fields(const SchemaNode& schema, const std::vector<std::string>& path = {});

// The value at `path` inside `document`; nothing when a step finds no object with that member.
// The empty path gives the document itself.
std::optional<JSONValue> value(const std::vector<std::string>& path, const JSONValue& document);

// The merge patch carrying `changes` (field key -> new value): each key split at every ".",
// empty pieces dropped, the value placed at that path (a null stays null: it asks for the
// stored value to be removed). A change whose key has no piece is dropped.
JSONValue mergePatch(const std::map<std::string, JSONValue>& changes);

// The highest risk among the fields the changed keys name; `safe` when they name none. When
// two fields share one key, the higher of their risks counts.
RiskLevel aggregateRisk(const std::vector<std::string_view>& changedKeys, const std::vector<PanelField>& fields);
template <std::ranges::input_range Keys>
    requires std::convertible_to<std::ranges::range_reference_t<Keys>, std::string_view>
RiskLevel aggregateRisk(const Keys& changedKeys, const std::vector<PanelField>& fields)
{
    std::vector<std::string_view> keys;
    for (const auto& key : changedKeys) keys.emplace_back(key);
    return aggregateRisk(keys, fields);
}

// The field key of a validation path: one leading "$" and then one leading "." removed.
std::string fieldKey(std::string_view violationPath);

// The typed text as the field's value: a text or select field takes it unchanged; a toggle
// never reads text; a number field reads it as `KitNumbers::readNumber` does after turning
// every "," into "." (a decimal comma), and an integer field also refuses a number that is not
// whole. Nothing when the text is not acceptable.
std::optional<JSONValue> parse(std::string_view text, const PanelField::Kind& kind);

} // namespace PanelForm

} // namespace mirvalo
