#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <boost/json/fwd.hpp>
#include <boost/json/storage_ptr.hpp>

#include "MirvaloProtocol/Error.h"
#include "MirvaloProtocol/JSONValue.h"

// The system's JSON codecs. Boost.JSON parses; our own writer writes. The writer always
// produces the canonical form (see CANONICAL_JSON.md), so the ordinary and the canonical
// encoder give the same bytes.
namespace mirvalo {

// A point in time as the JSON documents carry it: UTC, whole seconds.
using Date = std::chrono::sys_seconds;

// A document that does not decode. `path` leads to the failing member ("params.items[2].id";
// empty for the document itself); the description is the message alone.
class DecodingError : public Error {
public:
    DecodingError(std::string path, std::string message)
        : Error(std::move(message)), path_(std::move(path)) {}

    const std::string& path() const noexcept { return path_; }
    // "path: message", or the message alone at the top of the document.
    std::string describeWithPath() const;

private:
    std::string path_;
};

// A value that cannot be written as JSON (a number that is not finite).
class EncodingError : public Error {
public:
    using Error::Error;
};

namespace MirvaloJSON {

// The deepest nesting a document may have.
inline constexpr int maxDepth = 512;

// Parses text into a Boost.JSON tree, keeping int64, uint64 and double apart. Refuses a
// byte-order mark, invalid UTF-8, nesting deeper than `maxDepth` and numbers beyond the
// range of a double. For a duplicate key the last member wins.
boost::json::value parse(std::string_view text);
// The same, with the tree's memory taken from `storage` (an arena for short-lived trees).
boost::json::value parse(std::string_view text, boost::json::storage_ptr storage);

// Parses text into a `JSONValue`, under the same rules as `parse`.
JSONValue decode(std::string_view text);

// A number as its token was written: an integer token keeps every digit (as int64, or as
// uint64 above that range); any other token is read as a double.
using NumberToken = std::variant<std::int64_t, std::uint64_t, double>;

// A member whose number token `decode` keeps besides the value, where every number is a
// double: the member `key` of the top-level object or, with a `parent`, of the object that
// the top-level member `parent` holds. After the decode `token` holds the token of the member
// that counts (the last one of a repeated key, or of a repeated parent), and nothing when
// that member is missing or is not a number.
struct ExactMember {
    std::string_view parent;
    std::string_view key;
    std::optional<NumberToken> token;
};

// `decode`, keeping the number tokens of the members in `exact`: what a message reads as a
// 64-bit integer comes from its token, never through a double.
JSONValue decode(std::string_view text, std::span<ExactMember> exact);

// The `JSONValue` form of a parsed tree (every number becomes a double).
JSONValue fromTree(const boost::json::value& tree);
// The tree form of a value, for records that embed free-form values.
boost::json::value toTree(const JSONValue& value);

// Compact canonical text: keys in ascending byte order at every depth, integral numbers as
// plain integers, "/" escaped, non-ASCII as raw UTF-8. Throws EncodingError for a number
// that is not finite.
std::string encode(const JSONValue& value);
std::string encode(const boost::json::value& tree);
void encodeTo(std::string& out, const JSONValue& value);
void encodeTo(std::string& out, const boost::json::value& tree);
// The same text for people to read: two-space indentation, one member or element per line,
// each member as `"key" : value`, keys sorted. No trailing newline.
std::string encodeIndented(const JSONValue& value);

// Dates as "YYYY-MM-DDTHH:MM:SSZ"; only that form is read. `parseDate` returns nothing for
// any other text.
std::string formatDate(Date date);
std::optional<Date> parseDate(std::string_view text);

} // namespace MirvaloJSON
} // namespace mirvalo
