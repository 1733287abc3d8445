#include "MirvaloProtocol/JSONValue.h"

#include <cmath>

namespace mirvalo {

bool isIntegral(double value) noexcept
{
    return std::isfinite(value) && std::round(value) == value && std::fabs(value) < 9007199254740992.0;
}

const char* JSONValue::typeName() const noexcept
{
    switch (kind()) {
    case Kind::boolean: return "boolean";
    case Kind::number: return isIntegral(std::get<double>(storage_)) ? "integer" : "number";
    case Kind::string: return "string";
    case Kind::array: return "array";
    case Kind::object: return "object";
    case Kind::null: return "null";
    }
    return "null";
}

std::optional<bool> JSONValue::boolValue() const noexcept
{
    if (const bool* value = std::get_if<bool>(&storage_)) return *value;
    return std::nullopt;
}

std::optional<double> JSONValue::numberValue() const noexcept
{
    if (const double* value = std::get_if<double>(&storage_)) return *value;
    return std::nullopt;
}

const JSONValue* JSONValue::find(std::string_view key) const noexcept
{
    const Object* object = objectValue();
    if (!object) return nullptr;
    auto it = object->find(key);
    return it == object->end() ? nullptr : &it->second;
}

bool operator==(const JSONValue& a, const JSONValue& b) noexcept
{
    // std::variant's own comparison already compares like alternatives with their ==; doubles
    // compare numerically and the containers recurse into this operator.
    return a.storage_ == b.storage_;
}

} // namespace mirvalo
