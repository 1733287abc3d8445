#include "MirvaloProtocol/JSONRecord.h"

#include <cmath>

#include <boost/json.hpp>

namespace mirvalo {

std::string memberPath(const std::string& path, std::string_view key)
{
    std::string result;
    result.reserve(path.size() + key.size() + 1);
    result.append(path);
    if (!path.empty()) result.push_back('.');
    result.append(key);
    return result;
}

std::string elementPath(const std::string& path, std::size_t index)
{
    return path + "[" + std::to_string(index) + "]";
}

const boost::json::array& requireJSONArray(const boost::json::value& tree, const std::string& path)
{
    if (const boost::json::array* array = tree.if_array()) return *array;
    throw DecodingError(path, "se esperaba una lista");
}

const boost::json::object& requireJSONObject(const boost::json::value& tree, const std::string& path)
{
    if (const boost::json::object* object = tree.if_object()) return *object;
    throw DecodingError(path, "se esperaba un objeto");
}

std::string JSONRead<std::string>::read(const boost::json::value& tree, const std::string& path)
{
    if (const boost::json::string* text = tree.if_string()) return std::string(*text);
    throw DecodingError(path, "se esperaba un texto");
}

bool JSONRead<bool>::read(const boost::json::value& tree, const std::string& path)
{
    if (const bool* value = tree.if_bool()) return *value;
    throw DecodingError(path, "se esperaba un booleano");
}

double JSONRead<double>::read(const boost::json::value& tree, const std::string& path)
{
    switch (tree.kind()) {
    case boost::json::kind::double_: return tree.get_double();
    case boost::json::kind::int64: return static_cast<double>(tree.get_int64());
    case boost::json::kind::uint64: return static_cast<double>(tree.get_uint64());
    default: throw DecodingError(path, "se esperaba un número");
    }
}

std::int64_t JSONRead<std::int64_t>::read(const boost::json::value& tree, const std::string& path)
{
    switch (tree.kind()) {
    case boost::json::kind::int64: return tree.get_int64();
    case boost::json::kind::uint64: break; // Boost.JSON keeps only values above INT64_MAX here
    case boost::json::kind::double_: {
        // An integer token inside the range arrives as int64, -9223372036854775808 included.
        // A double at -2^63 came from a token at or below the range (every integer from
        // -9223372036854775809 down to about -9223372036854776832 rounds to exactly -2^63),
        // so it is refused like 2^63, the first double above the range.
        const double value = tree.get_double();
        if (std::isfinite(value) && std::trunc(value) == value && value > -9223372036854775808.0
            && value < 9223372036854775808.0)
            return static_cast<std::int64_t>(value);
        break;
    }
    default: break;
    }
    throw DecodingError(path, "se esperaba un entero de 64 bits");
}

Date JSONRead<Date>::read(const boost::json::value& tree, const std::string& path)
{
    if (const boost::json::string* text = tree.if_string())
        if (auto date = MirvaloJSON::parseDate(std::string_view(*text))) return *date;
    throw DecodingError(path, "se esperaba una fecha AAAA-MM-DDTHH:MM:SSZ");
}

RecordReader::RecordReader(const boost::json::value& tree, std::string path)
    : object_(&requireJSONObject(tree, path)), path_(std::move(path))
{
}

const boost::json::value* RecordReader::findIncludingNull(std::string_view key) const noexcept
{
    return object_->if_contains(key);
}

const boost::json::value* RecordReader::find(std::string_view key) const noexcept
{
    const boost::json::value* member = object_->if_contains(key);
    return member && !member->is_null() ? member : nullptr;
}

const boost::json::value& RecordReader::requireMember(std::string_view key) const
{
    if (const boost::json::value* member = find(key)) return *member;
    throw DecodingError(pathOf(key), "falta el campo obligatorio");
}

} // namespace mirvalo
