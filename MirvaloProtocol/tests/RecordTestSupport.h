#pragma once

// Reading records from text in the record tests.

#include <string>
#include <string_view>

#include <boost/json.hpp>

#include "MirvaloProtocol/JSONRecord.h"

namespace mirvalo::testing {

template <typename T>
T decodeText(std::string_view text)
{
    return readJSON<T>(MirvaloJSON::parse(text));
}

// The path of the member that fails to decode, or "<decoded>".
template <typename T>
std::string failurePath(std::string_view text)
{
    try {
        decodeText<T>(text);
    } catch (const DecodingError& error) {
        return error.path();
    }
    return "<decoded>";
}

} // namespace mirvalo::testing
