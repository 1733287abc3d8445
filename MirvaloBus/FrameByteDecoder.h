#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "MirvaloProtocol/Framing.h"

namespace mirvalo {

// The unread inbound bytes of one connection: the socket writes at the end, the decoder
// reads at the front.
class InboundBuffer {
public:
    std::string_view readable() const noexcept { return {bytes_.data() + read_, write_ - read_}; }
    std::size_t readableBytes() const noexcept { return write_ - read_; }
    void consume(std::size_t count) noexcept;

    // Room for at least `minimum` more bytes at the end, to be filled and then commit()ted.
    std::span<char> prepare(std::size_t minimum);
    void commit(std::size_t count) noexcept { write_ += count; }

    void append(std::string_view bytes);

private:
    std::string bytes_;
    std::size_t read_ = 0;
    std::size_t write_ = 0;
};

// The inbound stage of a bus connection: cuts the byte stream into frame payloads (a 4-byte
// big-endian length, then that many bytes). Holds no state of its own.
struct FrameByteDecoder {
    std::uint64_t maxFrameLength = Framing::defaultMaxFrameLength;

    // One step. When a whole frame is at the front of `buffer` it is consumed and its
    // payload returned (call again); otherwise nothing is consumed and nothing returned (wait
    // for bytes). A header announcing more than maxFrameLength throws FramingError as soon
    // as its 4 bytes are there, before any payload byte is buffered.
    std::optional<std::string> decode(InboundBuffer& buffer) const;

    // End of input: every whole frame left, in order; an incomplete tail is never returned.
    std::vector<std::string> decodeLast(InboundBuffer& buffer, bool seenEOF) const;
};

} // namespace mirvalo
