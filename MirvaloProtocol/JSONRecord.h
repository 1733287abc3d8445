#pragma once

// Reading and writing records over the parsed Boost.JSON tree. Records with 64-bit integer
// fields read them from the tree, never through a double.
//
// The reading rules: a member holding null counts as absent (an optional field stays empty,
// a field with a default takes its default); members a record does not name are ignored;
// an integer field takes any JSON number with an integral value that fits a signed 64-bit
// integer; every failure carries the path of keys and indexes that leads to it.
//
// A record type `T` takes part by offering
//     static T decode(const boost::json::value& tree, const std::string& path = {});
//     boost::json::value toJSON() const;

#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "MirvaloProtocol/JSONValue.h"
#include "MirvaloProtocol/MirvaloJSON.h"

namespace mirvalo {

// "a.b" and "a[3]": the path forms of the decoding errors.
std::string memberPath(const std::string& path, std::string_view key);
std::string elementPath(const std::string& path, std::size_t index);

// The failures of the reading rules, shared with the readers that work on a decoded
// `JSONValue` rather than on a tree.
namespace RecordFailure {
DecodingError missing(std::string path);    // a required member missing or null
DecodingError notText(std::string path);
DecodingError notObject(std::string path);
DecodingError notInteger(std::string path); // not a 64-bit integer
} // namespace RecordFailure

// The 64-bit integer a number token stands for, under the rule of JSONRead<std::int64_t>.
// Fails with RecordFailure::notInteger.
std::int64_t readInt64(const MirvaloJSON::NumberToken& token, const std::string& path);

// ---- Reading one value ------------------------------------------------------------------

template <typename T>
struct JSONRead {
    static T read(const boost::json::value& tree, const std::string& path) { return T::decode(tree, path); }
};

template <typename T>
T readJSON(const boost::json::value& tree, const std::string& path = {})
{
    return JSONRead<T>::read(tree, path);
}

template <>
struct JSONRead<std::string> {
    static std::string read(const boost::json::value& tree, const std::string& path);
};
template <>
struct JSONRead<bool> {
    static bool read(const boost::json::value& tree, const std::string& path);
};
template <>
struct JSONRead<double> {
    static double read(const boost::json::value& tree, const std::string& path);
};
// Any JSON number with an integral value inside the signed 64-bit range: 5.0 reads as 5;
// 5.5, 9223372036854775808 and -9223372036854775809 fail. -9223372036854775808 is read only
// from an integer token: as a double it cannot be told from the values below the range.
template <>
struct JSONRead<std::int64_t> {
    static std::int64_t read(const boost::json::value& tree, const std::string& path);
};
template <>
struct JSONRead<JSONValue> {
    static JSONValue read(const boost::json::value& tree, const std::string&) { return MirvaloJSON::fromTree(tree); }
};
// Fails with "se esperaba un objeto" for any other value.
template <>
struct JSONRead<JSONObject> {
    static JSONObject read(const boost::json::value& tree, const std::string& path);
};
template <>
struct JSONRead<Date> {
    static Date read(const boost::json::value& tree, const std::string& path);
};
template <typename T>
struct JSONRead<std::vector<T>> {
    static std::vector<T> read(const boost::json::value& tree, const std::string& path)
    {
        const boost::json::array& array = requireArray(tree, path);
        std::vector<T> result;
        result.reserve(array.size());
        for (std::size_t i = 0; i < array.size(); ++i) result.push_back(readJSON<T>(array[i], elementPath(path, i)));
        return result;
    }
    static const boost::json::array& requireArray(const boost::json::value& tree, const std::string& path);
};
template <typename T>
struct JSONRead<std::map<std::string, T, std::less<>>> {
    static std::map<std::string, T, std::less<>> read(const boost::json::value& tree, const std::string& path);
};
template <typename T>
struct JSONRead<std::map<std::string, T>> {
    static std::map<std::string, T> read(const boost::json::value& tree, const std::string& path);
};

const boost::json::array& requireJSONArray(const boost::json::value& tree, const std::string& path);
const boost::json::object& requireJSONObject(const boost::json::value& tree, const std::string& path);

template <typename T>
const boost::json::array& JSONRead<std::vector<T>>::requireArray(const boost::json::value& tree, const std::string& path)
{
    return requireJSONArray(tree, path);
}

// ---- Reading the members of one object ------------------------------------------------

class RecordReader {
public:
    // Fails with "se esperaba un objeto" when `tree` is not an object.
    RecordReader(const boost::json::value& tree, std::string path = {});

    const std::string& path() const noexcept { return path_; }
    std::string pathOf(std::string_view key) const { return memberPath(path_, key); }

    // The member under `key`; nothing when it is missing or holds null.
    const boost::json::value* find(std::string_view key) const noexcept;
    bool has(std::string_view key) const noexcept { return find(key) != nullptr; }
    // The member under `key` even when it holds null.
    const boost::json::value* findIncludingNull(std::string_view key) const noexcept;

    // Fails with "falta el campo obligatorio" when the member is missing or null.
    template <typename T>
    T required(std::string_view key) const
    {
        return readJSON<T>(requireMember(key), pathOf(key));
    }

    template <typename T>
    std::optional<T> optional(std::string_view key) const
    {
        if (const boost::json::value* member = find(key)) return readJSON<T>(*member, pathOf(key));
        return std::nullopt;
    }

    template <typename T>
    T value(std::string_view key, T defaultValue) const
    {
        if (const boost::json::value* member = find(key)) return readJSON<T>(*member, pathOf(key));
        return defaultValue;
    }

    RecordReader object(std::string_view key) const { return RecordReader(requireMember(key), pathOf(key)); }

private:
    const boost::json::value& requireMember(std::string_view key) const;

    const boost::json::object* object_;
    std::string path_;
};

template <typename T>
std::map<std::string, T, std::less<>> JSONRead<std::map<std::string, T, std::less<>>>::read(
    const boost::json::value& tree, const std::string& path)
{
    std::map<std::string, T, std::less<>> result;
    for (const auto& member : requireJSONObject(tree, path)) {
        std::string key(member.key());
        result.insert_or_assign(key, readJSON<T>(member.value(), memberPath(path, key)));
    }
    return result;
}

template <typename T>
std::map<std::string, T> JSONRead<std::map<std::string, T>>::read(const boost::json::value& tree,
                                                                   const std::string& path)
{
    std::map<std::string, T> result;
    for (const auto& member : requireJSONObject(tree, path)) {
        std::string key(member.key());
        result.insert_or_assign(key, readJSON<T>(member.value(), memberPath(path, key)));
    }
    return result;
}

// ---- Writing ------------------------------------------------------------------------------

inline boost::json::value toJSONTree(const std::string& value) { return boost::json::value(boost::json::string_view(value)); }
inline boost::json::value toJSONTree(const char* value) { return boost::json::value(value); }
inline boost::json::value toJSONTree(bool value) { return boost::json::value(value); }
inline boost::json::value toJSONTree(double value) { return boost::json::value(value); }
inline boost::json::value toJSONTree(std::int64_t value) { return boost::json::value(value); }
inline boost::json::value toJSONTree(int value) { return boost::json::value(static_cast<std::int64_t>(value)); }
inline boost::json::value toJSONTree(const JSONValue& value) { return MirvaloJSON::toTree(value); }
boost::json::value toJSONTree(const JSONObject& members);
inline boost::json::value toJSONTree(Date value) { return toJSONTree(MirvaloJSON::formatDate(value)); }
template <typename T>
    requires requires(const T& t) { { t.toJSON() } -> std::convertible_to<boost::json::value>; }
boost::json::value toJSONTree(const T& record)
{
    return record.toJSON();
}
template <typename T>
boost::json::value toJSONTree(const std::vector<T>& values)
{
    boost::json::array array;
    array.reserve(values.size());
    for (const T& value : values) array.push_back(toJSONTree(value));
    return array;
}
template <typename T, typename Compare>
boost::json::value toJSONTree(const std::map<std::string, T, Compare>& values)
{
    boost::json::object object;
    object.reserve(values.size());
    for (const auto& [key, value] : values) object.emplace(key, toJSONTree(value));
    return object;
}

// Adds a member; an absent optional is left out, never written as null.
template <typename T>
void putJSON(boost::json::object& object, std::string_view key, const T& value)
{
    object.insert_or_assign(key, toJSONTree(value));
}
template <typename T>
void putJSON(boost::json::object& object, std::string_view key, const std::optional<T>& value)
{
    if (value) object.insert_or_assign(key, toJSONTree(*value));
}

} // namespace mirvalo
