#pragma once

// The frame format of the bus byte stream: each frame is a 4-byte big-endian payload length
// followed by that many payload bytes (one JSON-RPC message), back to back, nothing between.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "MirvaloProtocol/Error.h"

namespace mirvalo {

// The one framing failure: a payload length above the maximum in force.
// "frame de <length> bytes excede el máximo de <max>".
class FramingError : public Error {
public:
    enum class Kind { frameTooLarge };

    static FramingError frameTooLarge(std::uint64_t length, std::uint64_t max);

    Kind kind() const noexcept { return Kind::frameTooLarge; }
    std::uint64_t length() const noexcept { return length_; }
    std::uint64_t max() const noexcept { return max_; }

    friend bool operator==(const FramingError& a, const FramingError& b) noexcept
    {
        return a.length_ == b.length_ && a.max_ == b.max_;
    }

private:
    FramingError(std::uint64_t length, std::uint64_t max);

    std::uint64_t length_;
    std::uint64_t max_;
};

namespace Framing {

// The largest payload a reader accepts unless configured otherwise (16 MiB); a payload of
// exactly this length is accepted.
inline constexpr std::uint64_t defaultMaxFrameLength = 16777216;

// The payload's length, 4 bytes big-endian, followed by the payload. Compares the length with
// no configured maximum; a payload of 2^32 bytes or more cannot be framed and throws
// FramingError(length, 4294967295) without reading it.
std::string encode(std::string_view payload);

} // namespace Framing

// Splits a received byte stream into frame payloads, chunk by chunk. A header declaring more
// than `maxFrameLength` fails the call as soon as its four bytes are in, and every later call
// fails the same way: the refused header stays at the head of the buffer.
class FrameDecoder {
public:
    explicit FrameDecoder(std::uint64_t maxFrameLength = Framing::defaultMaxFrameLength) noexcept
        : maxFrameLength_(maxFrameLength)
    {
    }

    // The payloads this chunk completes, in stream order. On failure none of the payloads cut
    // during this call is returned, nor kept.
    std::vector<std::string> append(std::string_view chunk);

    // Bytes received and not yet returned as a payload.
    std::size_t pendingBytes() const noexcept { return buffer_.size() - start_; }
    std::uint64_t maxFrameLength() const noexcept { return maxFrameLength_; }

private:
    std::uint64_t maxFrameLength_;
    std::string buffer_;
    std::size_t start_ = 0; // bytes at the front of buffer_ already returned
};

} // namespace mirvalo
