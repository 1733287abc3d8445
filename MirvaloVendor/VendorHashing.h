#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace mirvalo::VendorHashing {

// The SHA-256 digest of `data` as 64 lower-case hexadecimal digits, two per byte, most
// significant digit first, in digest order.
std::string sha256Hex(std::span<const std::uint8_t> data);

// The same over the bytes of a text (UTF-8 as stored).
inline std::string sha256Hex(std::string_view data)
{
    return sha256Hex(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

} // namespace mirvalo::VendorHashing
