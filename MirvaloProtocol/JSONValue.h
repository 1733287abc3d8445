#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace mirvalo {

// True when `value` counts as a JSON integer: finite, without a fraction, and of magnitude
// strictly below 2^53.
bool isIntegral(double value) noexcept;

class JSONValue;

// The members of a JSON object: one flat vector kept in ascending order of the keys' UTF-8
// bytes (the canonical order), without repeated keys. It offers the part of std::map's
// interface the system uses, with the same meaning, so code written against a map works
// unchanged; a lookup is a binary search, an insertion moves the members after it. A key
// must not be changed through an iterator: that would break the order.
class JSONObject {
public:
    using Member = std::pair<std::string, JSONValue>;
    using key_type = std::string;
    using mapped_type = JSONValue;
    using value_type = Member;
    using size_type = std::size_t;
    using iterator = std::vector<Member>::iterator;
    using const_iterator = std::vector<Member>::const_iterator;

    JSONObject() noexcept = default;
    // As std::map: for a repeated key the first member stays.
    JSONObject(std::initializer_list<std::pair<const std::string, JSONValue>> members);
    template <std::input_iterator Iterator>
    JSONObject(Iterator first, Iterator last);

    // Moves the members out of `members`, given in any order; for a repeated key the last one
    // stays, as for the members of a decoded document. Sorts once (stably), rather than
    // inserting one by one.
    static JSONObject fromUnordered(std::span<Member> members);

    // The members in key order. (Defined below JSONValue, which they need complete.)
    iterator begin() noexcept;
    iterator end() noexcept;
    const_iterator begin() const noexcept;
    const_iterator end() const noexcept;
    const_iterator cbegin() const noexcept { return begin(); }
    const_iterator cend() const noexcept { return end(); }
    size_type size() const noexcept;
    bool empty() const noexcept;
    void clear() noexcept;

    iterator find(std::string_view key) noexcept;
    const_iterator find(std::string_view key) const noexcept;
    size_type count(std::string_view key) const noexcept { return contains(key) ? 1 : 0; }
    bool contains(std::string_view key) const noexcept;
    // Throws std::out_of_range when the key is missing.
    JSONValue& at(std::string_view key);
    const JSONValue& at(std::string_view key) const;
    // The member under `key`, inserted as null when missing.
    JSONValue& operator[](std::string_view key);

    // The insertions leave an existing member as it is and answer it with false, except
    // insert_or_assign, which replaces its value.
    template <typename Key, typename... Args>
    std::pair<iterator, bool> emplace(Key&& key, Args&&... args);
    template <typename Key, typename... Args>
    std::pair<iterator, bool> try_emplace(Key&& key, Args&&... args);
    template <typename Value>
    std::pair<iterator, bool> insert_or_assign(std::string_view key, Value&& value);
    // The hint of std::map's form is not needed: the search is a binary one anyway.
    template <typename Value>
    iterator insert_or_assign(const_iterator, std::string_view key, Value&& value)
    {
        return insert_or_assign(key, std::forward<Value>(value)).first;
    }
    std::pair<iterator, bool> insert(Member member);
    template <std::input_iterator Iterator>
    void insert(Iterator first, Iterator last);

    iterator erase(const_iterator position);
    iterator erase(const_iterator first, const_iterator last);
    size_type erase(std::string_view key);

    friend bool operator==(const JSONObject& a, const JSONObject& b) noexcept;

private:
    // The first member whose key is not below `key`.
    iterator lowerBound(std::string_view key) noexcept;
    const_iterator lowerBound(std::string_view key) const noexcept;

    std::vector<Member> members_;
};

// The one dynamic JSON value of the system. Numbers are doubles; object members are kept in
// ascending order of their UTF-8 bytes, which is also the canonical order. A member holding
// null is present; it is not the same as a missing member.
class JSONValue {
public:
    using Array = std::vector<JSONValue>;
    using Object = JSONObject;

    enum class Kind { boolean, number, string, array, object, null };

    JSONValue() noexcept : storage_(nullptr) {}
    JSONValue(std::nullptr_t) noexcept : storage_(nullptr) {}
    JSONValue(bool value) noexcept : storage_(value) {}
    template <typename Number>
        requires(std::is_arithmetic_v<Number> && !std::is_same_v<Number, bool>)
    JSONValue(Number value) noexcept : storage_(static_cast<double>(value)) {}
    JSONValue(std::string value) noexcept : storage_(std::move(value)) {}
    JSONValue(std::string_view value) : storage_(std::string(value)) {}
    JSONValue(const char* value) : storage_(std::string(value)) {}
    JSONValue(Array value) noexcept : storage_(std::move(value)) {}
    JSONValue(Object value) noexcept : storage_(std::move(value)) {}

    Kind kind() const noexcept { return static_cast<Kind>(storage_.index()); }
    bool isNull() const noexcept { return kind() == Kind::null; }

    // "boolean", "integer", "number", "string", "array", "object" or "null".
    const char* typeName() const noexcept;

    std::optional<bool> boolValue() const noexcept;
    std::optional<double> numberValue() const noexcept;
    const std::string* stringValue() const noexcept { return std::get_if<std::string>(&storage_); }
    std::string* stringValue() noexcept { return std::get_if<std::string>(&storage_); }
    const Array* arrayValue() const noexcept { return std::get_if<Array>(&storage_); }
    const Object* objectValue() const noexcept { return std::get_if<Object>(&storage_); }
    Array* arrayValue() noexcept { return std::get_if<Array>(&storage_); }
    Object* objectValue() noexcept { return std::get_if<Object>(&storage_); }

    // The member under `key`; nothing when the key is missing or this is not an object.
    const JSONValue* find(std::string_view key) const noexcept;

    // Structural equality: numbers compare as doubles (1 == 1.0, 0 == -0, NaN equals nothing).
    friend bool operator==(const JSONValue& a, const JSONValue& b) noexcept;

private:
    // The order of the alternatives follows `Kind`.
    std::variant<bool, double, std::string, Array, Object, std::nullptr_t> storage_;
};

// ---- JSONObject's inline members --------------------------------------------------------

inline JSONObject::iterator JSONObject::begin() noexcept { return members_.begin(); }
inline JSONObject::iterator JSONObject::end() noexcept { return members_.end(); }
inline JSONObject::const_iterator JSONObject::begin() const noexcept { return members_.begin(); }
inline JSONObject::const_iterator JSONObject::end() const noexcept { return members_.end(); }
inline JSONObject::size_type JSONObject::size() const noexcept { return members_.size(); }
inline bool JSONObject::empty() const noexcept { return members_.empty(); }
inline void JSONObject::clear() noexcept { members_.clear(); }
inline bool JSONObject::contains(std::string_view key) const noexcept { return find(key) != end(); }
inline JSONObject::iterator JSONObject::erase(const_iterator position) { return members_.erase(position); }
inline JSONObject::iterator JSONObject::erase(const_iterator first, const_iterator last)
{
    return members_.erase(first, last);
}

template <std::input_iterator Iterator>
JSONObject::JSONObject(Iterator first, Iterator last)
{
    insert(first, last);
}

template <typename Key, typename... Args>
std::pair<JSONObject::iterator, bool> JSONObject::emplace(Key&& key, Args&&... args)
{
    return try_emplace(std::forward<Key>(key), std::forward<Args>(args)...);
}

template <typename Key, typename... Args>
std::pair<JSONObject::iterator, bool> JSONObject::try_emplace(Key&& key, Args&&... args)
{
    const std::string_view view(key);
    const iterator at = lowerBound(view);
    if (at != end() && at->first == view) return {at, false};
    return {members_.emplace(at, std::piecewise_construct, std::forward_as_tuple(std::forward<Key>(key)),
                             std::forward_as_tuple(std::forward<Args>(args)...)),
            true};
}

template <typename Value>
std::pair<JSONObject::iterator, bool> JSONObject::insert_or_assign(std::string_view key, Value&& value)
{
    const iterator at = lowerBound(key);
    if (at != end() && at->first == key) {
        at->second = std::forward<Value>(value);
        return {at, false};
    }
    return {members_.emplace(at, std::string(key), std::forward<Value>(value)), true};
}

template <std::input_iterator Iterator>
void JSONObject::insert(Iterator first, Iterator last)
{
    for (; first != last; ++first) try_emplace(first->first, first->second);
}

} // namespace mirvalo
