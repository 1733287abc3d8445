/*
 * Puts a payload's length in front of it; the header can also be built alone, for sending both
 * parts without joining them.
 */
#include "MirvaloBus/FrameByteEncoder.h"

#include <cstdint>

#include "MirvaloProtocol/Framing.h"

namespace mirvalo {

std::array<char, FrameByteEncoder::headerSize> FrameByteEncoder::header(std::size_t length)
{
    constexpr std::uint64_t largestExpressible = 0xFFFFFFFFu;
    if (length > largestExpressible) {
        throw FramingError::frameTooLarge(length, largestExpressible);
    }
    const auto n = static_cast<std::uint32_t>(length);
    // A length of 258 gives the bytes 0, 0, 1, 2.
    return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
}

void FrameByteEncoder::encode(std::string_view payload, std::string& out) const
{
    // An oversized payload throws here, before out is touched.
    const auto head = header(payload.size());
    out.append(head.data(), head.size());
    out.append(payload);
}

} // namespace mirvalo
