#include "MirvaloKit/PanelForm.h"

#include <algorithm>
#include <cmath>
#include <span>
#include <utility>

#include "MirvaloKit/Numbers.h"
#include "MirvaloProtocol/ICUText.h"

namespace mirvalo {

namespace {

// The properties of an object schema in the form's order: by the code points of their NFC
// names, ties (names that differ only before normalisation) by their bytes.
std::vector<std::pair<const std::string*, const SchemaNode*>> orderedProperties(
    const std::map<std::string, SchemaNode>& properties)
{
    std::vector<std::pair<std::string, std::pair<const std::string*, const SchemaNode*>>> keyed;
    keyed.reserve(properties.size());
    for (const auto& [name, child] : properties) keyed.push_back({ICUText::nfc(name), {&name, &child}});
    // The map already holds the names in byte order, so a stable sort keeps that for ties.
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::pair<const std::string*, const SchemaNode*>> ordered;
    ordered.reserve(keyed.size());
    for (const auto& entry : keyed) ordered.push_back(entry.second);
    return ordered;
}

std::vector<std::string> stringMembers(const std::vector<JSONValue>& values)
{
    std::vector<std::string> strings;
    for (const JSONValue& value : values)
        if (const std::string* text = value.stringValue()) strings.push_back(*text);
    return strings;
}

// The edit kind of a property; nothing for one the form does not edit (an array, an object,
// a property without a type).
std::optional<PanelField::Kind> kindOf(const SchemaNode& property)
{
    if (!property.type) return std::nullopt;
    switch (*property.type) {
    case SchemaType::string:
        if (property.enumValues) return PanelField::Kind::select(stringMembers(*property.enumValues));
        return PanelField::Kind::text();
    case SchemaType::number: return PanelField::Kind::number(false);
    case SchemaType::integer: return PanelField::Kind::number(true);
    case SchemaType::boolean: return PanelField::Kind::toggle();
    case SchemaType::object:
    case SchemaType::array: break;
    }
    return std::nullopt;
}

void appendFields(std::vector<PanelField>& fields, const SchemaNode& schema, const std::vector<std::string>& path)
{
    if (!schema.properties) return;
    for (const auto& [name, child] : orderedProperties(*schema.properties)) {
        std::vector<std::string> childPath = path;
        childPath.push_back(*name);
        if (child->type == SchemaType::object) {
            appendFields(fields, *child, childPath);
            continue;
        }
        std::optional<PanelField::Kind> kind = kindOf(*child);
        if (!kind) continue;
        fields.push_back(PanelField{
            .path = std::move(childPath),
            .label = *name,
            .help = child->description.value_or(""),
            .risk = child->xRisk.value_or(RiskLevel::safe),
            .kind = std::move(*kind),
            .defaultValue = child->defaultValue,
        });
    }
}

// The non-empty pieces of `key` between its dots.
std::vector<std::string_view> keyPieces(std::string_view key)
{
    std::vector<std::string_view> pieces;
    std::size_t begin = 0;
    while (begin <= key.size()) {
        std::size_t end = key.find('.', begin);
        if (end == std::string_view::npos) end = key.size();
        if (end > begin) pieces.push_back(key.substr(begin, end - begin));
        begin = end + 1;
    }
    return pieces;
}

// `object` with `value` placed at the path of `pieces`: the last piece replaces what stood
// there; each piece before it enters the object under its name, or a new one that replaces a
// value of another kind.
void insert(JSONValue::Object& object, std::span<const std::string_view> pieces, const JSONValue& value)
{
    if (pieces.empty()) return;
    JSONValue& member = object[std::string(pieces.front())];
    if (pieces.size() == 1) {
        member = value;
        return;
    }
    if (!member.objectValue()) member = JSONValue::Object{};
    insert(*member.objectValue(), pieces.subspan(1), value);
}

} // namespace

std::string PanelField::key() const
{
    std::string joined;
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (i > 0) joined += '.';
        joined += path[i];
    }
    return joined;
}

namespace PanelForm {

std::vector<PanelField> fields(const SchemaNode& schema, const std::vector<std::string>& path)
{
    std::vector<PanelField> result;
    appendFields(result, schema, path);
    return result;
}

std::optional<JSONValue> value(const std::vector<std::string>& path, const JSONValue& document)
{
    const JSONValue* current = &document;
    for (const std::string& name : path) {
        current = current->find(name);
        if (!current) return std::nullopt;
    }
    return *current;
}

JSONValue mergePatch(const std::map<std::string, JSONValue>& changes)
{
    JSONValue::Object patch;
    for (const auto& [key, value] : changes) insert(patch, keyPieces(key), value);
    return patch;
}

RiskLevel aggregateRisk(const std::vector<std::string_view>& changedKeys, const std::vector<PanelField>& fields)
{
    std::map<std::string, RiskLevel, std::less<>> riskByKey;
    for (const PanelField& field : fields) {
        const auto [entry, inserted] = riskByKey.try_emplace(field.key(), field.risk);
        if (!inserted) entry->second = std::max(entry->second, field.risk);
    }
    RiskLevel highest = RiskLevel::safe;
    for (std::string_view key : changedKeys)
        if (const auto found = riskByKey.find(key); found != riskByKey.end()) highest = std::max(highest, found->second);
    return highest;
}

std::string fieldKey(std::string_view violationPath)
{
    if (violationPath.starts_with('$')) violationPath.remove_prefix(1);
    if (violationPath.starts_with('.')) violationPath.remove_prefix(1);
    return std::string(violationPath);
}

std::optional<JSONValue> parse(std::string_view text, const PanelField::Kind& kind)
{
    if (std::holds_alternative<PanelField::Kind::Toggle>(kind.value)) return std::nullopt;
    const auto* number = std::get_if<PanelField::Kind::Number>(&kind.value);
    if (!number) return JSONValue(text);
    std::string pointed(text);
    std::replace(pointed.begin(), pointed.end(), ',', '.');
    const std::optional<double> value = KitNumbers::readNumber(pointed);
    if (!value || (number->isInteger && std::trunc(*value) != *value)) return std::nullopt;
    return JSONValue(*value);
}

} // namespace PanelForm

} // namespace mirvalo
