/*
 * Converts Boost.JSON values into C++ values, and JSONObject members back into a tree. A value of
 * the wrong kind ends in a DecodingError that carries its path. RecordReader looks a member up
 * through find or requireMember, then hands it to readJSON, which picks the JSONRead
 * specialisation for the wanted type. The path is extended by memberPath or elementPath at each
 * step down, so a nested failure names its full position.
 */
#include "MirvaloProtocol/JSONRecord.h"

#include <cmath>

#include <boost/json.hpp>

namespace mirvalo {

std::string memberPath(const std::string& path, std::string_view key)
{
    std::string result;
    // The extra byte is for the dot, so the appends need no second allocation. At the root the
    // path is empty and no dot is written: key "b" gives "b", not ".b".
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

namespace RecordFailure {

DecodingError missing(std::string path) { return DecodingError(std::move(path), "falta el campo obligatorio"); }
DecodingError notText(std::string path) { return DecodingError(std::move(path), "se esperaba un texto"); }
DecodingError notObject(std::string path) { return DecodingError(std::move(path), "se esperaba un objeto"); }
DecodingError notInteger(std::string path) { return DecodingError(std::move(path), "se esperaba un entero de 64 bits"); }

} // namespace RecordFailure

// The result refers into `tree` and is valid only as long as that value lives unchanged.
const boost::json::array& requireJSONArray(const boost::json::value& tree, const std::string& path)
{
    if (const boost::json::array* array = tree.if_array()) return *array;
    throw DecodingError(path, "se esperaba una lista");
}

const boost::json::object& requireJSONObject(const boost::json::value& tree, const std::string& path)
{
    if (const boost::json::object* object = tree.if_object()) return *object;
    throw RecordFailure::notObject(path);
}

std::string JSONRead<std::string>::read(const boost::json::value& tree, const std::string& path)
{
    if (const boost::json::string* text = tree.if_string()) return std::string(*text);
    throw RecordFailure::notText(path);
}

bool JSONRead<bool>::read(const boost::json::value& tree, const std::string& path)
{
    if (const bool* value = tree.if_bool()) return *value;
    throw DecodingError(path, "se esperaba un booleano");
}

// Integers are accepted too, but beyond 2^53 they may be rounded: 9007199254740993 reads as
// 9007199254740992.
double JSONRead<double>::read(const boost::json::value& tree, const std::string& path)
{
    switch (tree.kind()) {
    case boost::json::kind::double_: return tree.get_double();
    case boost::json::kind::int64: return static_cast<double>(tree.get_int64());
    case boost::json::kind::uint64: return static_cast<double>(tree.get_uint64());
    default: throw DecodingError(path, "se esperaba un número");
    }
}

std::int64_t readInt64(const MirvaloJSON::NumberToken& token, const std::string& path)
{
    // Integer tokens return here without passing through a double, so large identifiers keep their
    // last digits.
    if (const std::int64_t* integer = std::get_if<std::int64_t>(&token)) return *integer;
    // A uint64 token lies above the 64-bit range.
    if (const double* number = std::get_if<double>(&token)) {
        // An integer token inside the range arrives as int64, -9223372036854775808 included.
        // A double at -2^63 came from a token at or below the range (every integer from
        // -9223372036854775809 down to about -9223372036854776832 rounds to exactly -2^63),
        // so it is refused like 2^63, the first double above the range.
        const double value = *number;
        // The range must be tested before the cast, because converting a double outside the range
        // is undefined behaviour. 5.5 truncates to 5 and is refused; infinity would equal its own
        // truncation, hence the finite test.
        if (std::isfinite(value) && std::trunc(value) == value && value > -9223372036854775808.0
            && value < 9223372036854775808.0)
            return static_cast<std::int64_t>(value);
    }
    throw RecordFailure::notInteger(path);
}

std::int64_t JSONRead<std::int64_t>::read(const boost::json::value& tree, const std::string& path)
{
    switch (tree.kind()) {
    case boost::json::kind::int64: return readInt64(tree.get_int64(), path);
    case boost::json::kind::uint64: return readInt64(tree.get_uint64(), path);
    case boost::json::kind::double_: return readInt64(tree.get_double(), path);
    default: throw RecordFailure::notInteger(path);
    }
}

JSONObject JSONRead<JSONObject>::read(const boost::json::value& tree, const std::string& path)
{
    // Called only for its check: objectValue() gives null for other kinds, and the next line
    // dereferences it.
    requireJSONObject(tree, path);
    return std::move(*MirvaloJSON::fromTree(tree).objectValue());
}

boost::json::value toJSONTree(const JSONObject& members)
{
    boost::json::object object;
    object.reserve(members.size());
    // Keys in a JSONObject are unique and sorted, so emplace drops none and the tree receives them
    // in canonical order.
    for (const auto& [key, value] : members) object.emplace(key, MirvaloJSON::toTree(value));
    return object;
}

Date JSONRead<Date>::read(const boost::json::value& tree, const std::string& path)
{
    // Text that parseDate rejects falls through to the same error as a value that is not text.
    if (const boost::json::string* text = tree.if_string())
        if (auto date = MirvaloJSON::parseDate(std::string_view(*text))) return *date;
    throw DecodingError(path, "se esperaba una fecha AAAA-MM-DDTHH:MM:SSZ");
}

// `object_` is declared before `path_`, so the check reads `path` before it is moved from;
// swapping the two fields would lose the path in the error. The reader keeps a pointer into
// `tree`, which must outlive it.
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
    // Null is folded into absence here, which is what lets optional() and value() treat both
    // alike.
    return member && !member->is_null() ? member : nullptr;
}

const boost::json::value& RecordReader::requireMember(std::string_view key) const
{
    if (const boost::json::value* member = find(key)) return *member;
    throw RecordFailure::missing(pathOf(key));
}

} // namespace mirvalo
