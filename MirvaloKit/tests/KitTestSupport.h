#pragma once

// What the tray kit's tests share: JSON from text.

#include <string_view>

#include "MirvaloProtocol/JSONValue.h"
#include "MirvaloProtocol/MirvaloJSON.h"

namespace mirvalo::kittest {

inline JSONValue json(std::string_view text)
{
    return MirvaloJSON::decode(text);
}

} // namespace mirvalo::kittest
