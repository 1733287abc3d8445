#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace mirvalo {

// The outbound stage: the payload's length as 4 bytes big-endian, then the payload.
struct FrameByteEncoder {
    static constexpr std::size_t headerSize = 4;

    // Appends one frame to `out`. A payload of 2^32 bytes or more throws FramingError; no
    // other maximum applies on this side.
    void encode(std::string_view payload, std::string& out) const;

    // The header of a payload of `length` bytes (checked as encode does).
    static std::array<char, headerSize> header(std::size_t length);
};

} // namespace mirvalo
