#pragma once

#include <exception>
#include <string>

namespace mirvalo {

// The text of a caught failure as the bus reports it: an Error's description (a decoding
// error with its path), another exception's what(), or "error desconocido".
std::string failureText(const std::exception_ptr& failure);

} // namespace mirvalo
