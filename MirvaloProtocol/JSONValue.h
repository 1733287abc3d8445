#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace mirvalo {

// True when `value` counts as a JSON integer: finite, without a fraction, and of magnitude
// strictly below 2^53.
bool isIntegral(double value) noexcept;

// The one dynamic JSON value of the system. Numbers are doubles; object members are kept in
// ascending order of their UTF-8 bytes, which is also the canonical order. A member holding
// null is present; it is not the same as a missing member.
class JSONValue {
public:
    using Array = std::vector<JSONValue>;
    using Object = std::map<std::string, JSONValue, std::less<>>;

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

} // namespace mirvalo
