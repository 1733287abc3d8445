#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mirvalo::Base64 {

// Standard base64 (RFC 4648 alphabet with "+" and "/"), padded with "=".
std::string encode(std::span<const std::uint8_t> bytes);

// Strict decoding of standard base64: the length must be a multiple of four, "=" may stand
// only as the last one or two characters, no other character (no blank, no line break, no
// URL-safe letter) is allowed. Nothing for any other text.
std::optional<std::vector<std::uint8_t>> decode(std::string_view text);

} // namespace mirvalo::Base64
