#pragma once

// JSON in test code: `json(R"({"a": 1})")` for a value written as text, `text(value)` for its
// canonical encoding, to compare or to print.

#include <string>
#include <string_view>

#include "MirvaloProtocol/MirvaloJSON.h"

namespace mirvalo::testsupport {

inline JSONValue json(std::string_view text)
{
    return MirvaloJSON::decode(text);
}

inline std::string text(const JSONValue& value)
{
    return MirvaloJSON::encode(value);
}

} // namespace mirvalo::testsupport
