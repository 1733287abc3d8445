#pragma once

#include <chrono>
#include <string>
#include <string_view>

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

// Dates as "YYYY-MM-DDTHH:MM:SSZ"; only that form is read. `parseDate` returns nothing for
// any other text.
std::string formatDate(Date date);
std::optional<Date> parseDate(std::string_view text);

} // namespace MirvaloJSON
} // namespace mirvalo
