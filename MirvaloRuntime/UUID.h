#pragma once

#include <string>

namespace mirvalo {

// A fresh random (version 4) UUID in its 36-character text form, upper-case hexadecimal in
// groups 8-4-4-4-12: "1B4E28BA-2FA1-41D2-883F-0016D3CCA427".
std::string uuidString();

} // namespace mirvalo
