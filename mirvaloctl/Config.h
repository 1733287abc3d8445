#pragma once

#include <iosfwd>

#include "MirvaloProtocol/JSONValue.h"

namespace mirvalo::mirvaloctl {

// The `config` group of commands.
struct Config {
    // Prints `value` as JSON for people to read, followed by a newline: two-space indentation, one member or element
    // per line, each member as `"key" : value` in key order, "/" escaped, non-ASCII as UTF-8, an empty object or array
    // as {} or [], a scalar alone as its JSON text. Throws EncodingError for a number that is not finite, and then
    // prints nothing.
    static void printJSON(const JSONValue& value);
    static void printJSON(const JSONValue& value, std::ostream& out);
};

} // namespace mirvalo::mirvaloctl
