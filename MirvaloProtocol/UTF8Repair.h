#pragma once

#include <string>
#include <string_view>

namespace mirvalo {

// `bytes` as valid UTF-8: each maximal invalid subpart becomes U+FFFD; valid text comes back
// unchanged.
std::string repairedUTF8(std::string_view bytes);

} // namespace mirvalo
