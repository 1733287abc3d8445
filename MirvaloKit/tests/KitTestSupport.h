#pragma once

// What the tray kit's tests share: JSON from text.

#include <string_view>

#include "MirvaloProtocol/JSONValue.h"
#include "MirvaloProtocol/MirvaloJSON.h"
#include "tests/support/JSONText.h"

namespace mirvalo::kittest {

using testsupport::json;

} // namespace mirvalo::kittest
