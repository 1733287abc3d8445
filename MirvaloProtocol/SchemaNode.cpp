/*
 * Converts schema trees from and to JSON, checks values against a schema, and checks a schema for
 * missing documentation. Both checks work alike: the public method creates the result vector, and
 * recursive helpers append to it by reference while they extend the path, so findings come out in
 * the order of the walk. A finding does not end the walk, except that a type mismatch ends the
 * checks of its own node and of what lies below it.
 */
#include "MirvaloProtocol/SchemaNode.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <boost/json.hpp>

#include "MirvaloProtocol/ICUText.h"
#include "MirvaloProtocol/JSONRecord.h"
#include "MirvaloProtocol/MirvaloJSON.h"
#include "MirvaloProtocol/TextTrim.h"

namespace mirvalo {

std::string_view rawValue(SchemaType type) noexcept
{
    switch (type) {
    case SchemaType::string: return "string";
    case SchemaType::number: return "number";
    case SchemaType::integer: return "integer";
    case SchemaType::boolean: return "boolean";
    case SchemaType::object: return "object";
    case SchemaType::array: return "array";
    }
    // Reached only by a value outside the enumerators. Without a default label, a compiler can
    // warn when a new enumerator has no case.
    return {};
}

std::optional<SchemaType> schemaTypeFromRawValue(std::string_view text) noexcept
{
    // Searches through rawValue, so each text is spelled once. A new enumerator must join this
    // list too, or decode refuses its text as unknown.
    for (const SchemaType type : {SchemaType::string, SchemaType::number, SchemaType::integer, SchemaType::boolean,
                                  SchemaType::object, SchemaType::array})
        if (rawValue(type) == text) return type;
    return std::nullopt;
}

std::string_view rawValue(RiskLevel level) noexcept
{
    switch (level) {
    case RiskLevel::safe: return "safe";
    case RiskLevel::disruptive: return "disruptive";
    case RiskLevel::dangerous: return "dangerous";
    }
    return {};
}

std::optional<RiskLevel> riskLevelFromRawValue(std::string_view text) noexcept
{
    for (const RiskLevel level : {RiskLevel::safe, RiskLevel::disruptive, RiskLevel::dangerous})
        if (rawValue(level) == text) return level;
    return std::nullopt;
}

std::string SchemaViolation::description() const
{
    return path + ": [" + rule + "] " + message;
}

// text_ is declared before compiled_ and so is initialized first. The expression is compiled from
// the member because the parameter has already been moved from; reversing the declarations would
// read text_ before it exists.
SchemaPattern::SchemaPattern(std::string text) : text_(std::move(text)), compiled_(ICUText::Regex::compile(text_)) {}

bool SchemaPattern::search(std::string_view value) const
{
    // The pointer is null for an invalid expression, so false can mean either that or no match.
    // validateString asks isValid first to tell the two apart.
    return compiled_ && compiled_->search(value);
}

// Defined here rather than in the class because make_shared needs the complete SchemaNode, which
// the header defines only after SchemaBox.
SchemaBox::SchemaBox(SchemaNode node) : node_(std::make_shared<const SchemaNode>(std::move(node))) {}

bool operator==(const SchemaBox& a, const SchemaBox& b)
{
    // Copies of a box share one node, so equal pointers settle the question without walking the
    // tree. Different pointers still need the deep comparison, which recurses through nested
    // items.
    return a.node_ == b.node_ || *a.node_ == *b.node_;
}

// ---- JSON form ---------------------------------------------------------------------------

namespace {

// Separates three outcomes: an absent key gives nothing, a known text gives its enumerator, and
// any other text throws with the path of the key. A "type" of "float" fails with "tipo de schema
// desconocido: 'float'".
template <typename Enumeration>
std::optional<Enumeration> readEnumeration(const RecordReader& reader, std::string_view key,
                                           std::optional<Enumeration> (*fromText)(std::string_view) noexcept,
                                           const char* what)
{
    const std::optional<std::string> text = reader.optional<std::string>(key);
    if (!text) return std::nullopt;
    if (auto value = fromText(*text)) return value;
    throw DecodingError(reader.pathOf(key), std::string(what) + " desconocido: '" + *text + "'");
}

} // namespace

SchemaNode SchemaNode::decode(const boost::json::value& tree, const std::string& path)
{
    const RecordReader reader(tree, path);
    SchemaNode node;
    node.type = readEnumeration(reader, "type", &schemaTypeFromRawValue, "tipo de schema");
    node.description = reader.optional<std::string>("description");
    node.xRisk = readEnumeration(reader, "x-risk", &riskLevelFromRawValue, "nivel de riesgo");
    node.properties = reader.optional<std::map<std::string, SchemaNode>>("properties");
    node.required = reader.optional<std::vector<std::string>>("required");
    node.enumValues = reader.optional<std::vector<JSONValue>>("enum");
    node.minimum = reader.optional<double>("minimum");
    node.maximum = reader.optional<double>("maximum");
    node.minLength = reader.optional<std::int64_t>("minLength");
    node.maxLength = reader.optional<std::int64_t>("maxLength");
    // The expression is compiled here, but an invalid one does not make the decode fail. It stays
    // in the node as text and shows up later as a finding for each string checked against it.
    if (auto pattern = reader.optional<std::string>("pattern")) node.pattern.emplace(std::move(*pattern));
    if (auto items = reader.optional<SchemaNode>("items")) node.items.emplace(std::move(*items));
    node.defaultValue = reader.optional<JSONValue>("default");
    node.additionalProperties = reader.optional<bool>("additionalProperties");
    return node;
}

boost::json::value SchemaNode::toJSON() const
{
    boost::json::object object;
    // Type, risk, pattern and items are converted before they are written, so their presence is
    // tested here. The other optionals go to putJSON whole.
    if (type) putJSON(object, "type", std::string(rawValue(*type)));
    putJSON(object, "description", description);
    if (xRisk) putJSON(object, "x-risk", std::string(rawValue(*xRisk)));
    putJSON(object, "properties", properties);
    putJSON(object, "required", required);
    putJSON(object, "enum", enumValues);
    putJSON(object, "minimum", minimum);
    putJSON(object, "maximum", maximum);
    putJSON(object, "minLength", minLength);
    putJSON(object, "maxLength", maxLength);
    if (pattern) putJSON(object, "pattern", pattern->text());
    if (items) putJSON(object, "items", items->value());
    putJSON(object, "default", defaultValue);
    putJSON(object, "additionalProperties", additionalProperties);
    return object;
}

// ---- Validation --------------------------------------------------------------------------

namespace {

// The shortest text that reads back as the same double, with ".0" on a text that has neither
// a decimal point nor an exponent: 3 is "3.0", 10.5 stays "10.5". Independent of the locale.
std::string numberText(double value)
{
    // The shortest round-trip form of a double takes at most 24 characters, so 64 always suffice
    // and the error code needs no check.
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    std::string text(buffer, result.ptr);
    // The finiteness test keeps "inf" and "nan" from gaining a ".0". An exponent counts as a mark
    // of its own: 100000 is written as "1e+05" and stays so.
    if (std::isfinite(value) && text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
}

bool hasKind(SchemaType type, const JSONValue& value) noexcept
{
    switch (type) {
    case SchemaType::string: return value.kind() == JSONValue::Kind::string;
    case SchemaType::number: return value.kind() == JSONValue::Kind::number;
    // Every number is held as a double, so 3 and 3.0 cannot be told apart and the test looks at
    // the value, not at how it was written. The kind is checked first because numberValue is
    // dereferenced.
    case SchemaType::integer: return value.kind() == JSONValue::Kind::number && isIntegral(*value.numberValue());
    case SchemaType::boolean: return value.kind() == JSONValue::Kind::boolean;
    case SchemaType::object: return value.kind() == JSONValue::Kind::object;
    case SchemaType::array: return value.kind() == JSONValue::Kind::array;
    }
    return false;
}

// Both comparisons are strict, so a value equal to a bound passes. They are also independent: with
// minimum 5 and maximum 1, the value 3 gives two findings.
void validateNumber(const SchemaNode& node, double value, const std::string& path, std::vector<SchemaViolation>& out)
{
    if (node.minimum && value < *node.minimum)
        out.push_back({path, "minimum", numberText(value) + " < mínimo " + numberText(*node.minimum)});
    if (node.maximum && value > *node.maximum)
        out.push_back({path, "maximum", numberText(value) + " > máximo " + numberText(*node.maximum)});
}

void validateString(const SchemaNode& node, const std::string& value, const std::string& path,
                    std::vector<SchemaViolation>& out)
{
    // The text is segmented only when a bound needs it. A letter followed by a combining accent
    // counts as one, so the length can be smaller than the number of bytes or code points.
    if (node.minLength || node.maxLength) {
        const auto length = static_cast<std::int64_t>(ICUText::graphemeCount(value));
        if (node.minLength && length < *node.minLength)
            out.push_back({path, "minLength",
                           "largo " + std::to_string(length) + " < mínimo " + std::to_string(*node.minLength)});
        if (node.maxLength && length > *node.maxLength)
            out.push_back({path, "maxLength",
                           "largo " + std::to_string(length) + " > máximo " + std::to_string(*node.maxLength)});
    }
    if (node.pattern) {
        // A broken expression gets its own message, so that the schema is blamed and not the
        // value.
        if (!node.pattern->isValid())
            out.push_back({path, "pattern", "el pattern del schema es inválido: /" + node.pattern->text() + "/"});
        else if (!node.pattern->search(value))
            out.push_back({path, "pattern", "no coincide con /" + node.pattern->text() + "/"});
    }
}

// Declared ahead because validateObject and validateInto call each other.
void validateInto(const SchemaNode& node, const JSONValue& value, const std::string& path,
                  std::vector<SchemaViolation>& out);

void validateObject(const SchemaNode& node, const JSONValue::Object& object, const std::string& path,
                    std::vector<SchemaViolation>& out)
{
    // Runs before the return below, so required names are checked even when the schema declares no
    // properties. Only presence counts: a member holding null satisfies the rule here.
    if (node.required)
        for (const std::string& name : *node.required)
            if (!object.contains(name)) out.push_back({path + "." + name, "required", "campo requerido ausente"});
    if (!node.properties) return;
    // Walks the members of the value, not those of the schema, so a declared property that is
    // missing gives no finding unless it is also required.
    for (const auto& [name, member] : object) {
        const std::string memberPath = path + "." + name;
        if (const auto declared = node.properties->find(name); declared != node.properties->end())
            validateInto(declared->second, member, memberPath, out);
        else if (node.additionalProperties == false)
            out.push_back({memberPath, "additionalProperties", "campo no declarado en el schema"});
    }
}

void validateInto(const SchemaNode& node, const JSONValue& value, const std::string& path,
                  std::vector<SchemaViolation>& out)
{
    // Returning here avoids follow-up findings: the string "5" under type integer gives one "type"
    // finding and no enumeration finding.
    if (node.type && !hasKind(*node.type, value)) {
        out.push_back({path, "type", "se esperaba " + std::string(rawValue(*node.type)) + ", llegó " + value.typeName()});
        return;
    }
    // Compares whole values, arrays and objects included, and does not return, so one number can
    // break both "enum" and "minimum". A list that is present but empty admits nothing.
    if (node.enumValues && std::find(node.enumValues->begin(), node.enumValues->end(), value) == node.enumValues->end())
        out.push_back({path, "enum",
                       "valor fuera del conjunto admitido (" + std::to_string(node.enumValues->size()) + " opciones)"});

    // Chooses by the kind of the value, not by the declared type. A node without a type still
    // applies its bounds to numbers and its pattern to strings, and a minimum is ignored for a
    // string. The kind also guarantees that the accessor dereferenced in each case holds
    // something.
    switch (value.kind()) {
    case JSONValue::Kind::number: validateNumber(node, *value.numberValue(), path, out); break;
    case JSONValue::Kind::string: validateString(node, *value.stringValue(), path, out); break;
    case JSONValue::Kind::array:
        if (node.items) {
            const JSONValue::Array& elements = *value.arrayValue();
            for (std::size_t i = 0; i < elements.size(); ++i)
                validateInto(node.items->value(), elements[i], path + "[" + std::to_string(i) + "]", out);
        }
        break;
    case JSONValue::Kind::object: validateObject(node, *value.objectValue(), path, out); break;
    case JSONValue::Kind::boolean:
    case JSONValue::Kind::null: break;
    }
}

// Walks the schema alone, without a value. The node passed in is not checked itself, only its
// properties, so neither the root nor an items node needs a description. A field of an array
// element is reported under a path such as "$.servers[].port".
void documentationInto(const SchemaNode& node, const std::string& path, std::vector<SchemaViolation>& out)
{
    if (node.properties) {
        // The map keeps its names in byte order, which for UTF-8 is code-point order.
        for (const auto& [name, property] : *node.properties) {
            const std::string childPath = path + "." + name;
            if (!property.description || TextTrim::isBlank(*property.description))
                out.push_back({childPath, "doc.description", "todo campo de configuración exige description"});
            if (!property.xRisk)
                out.push_back({childPath, "doc.x-risk",
                               "todo campo de configuración exige x-risk (safe|disruptive|dangerous)"});
            // Descends even when the property itself has findings, so one call reports all the
            // gaps.
            documentationInto(property, childPath, out);
        }
    }
    if (node.items) documentationInto(node.items->value(), path + "[]", out);
}

} // namespace

std::vector<SchemaViolation> SchemaNode::validate(const JSONValue& value, const std::string& path) const
{
    std::vector<SchemaViolation> violations;
    validateInto(*this, value, path, violations);
    return violations;
}

std::vector<SchemaViolation> SchemaNode::configDocumentationViolations(const std::string& path) const
{
    std::vector<SchemaViolation> violations;
    documentationInto(*this, path, violations);
    return violations;
}

} // namespace mirvalo
