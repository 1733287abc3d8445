/*
 * Holds a connection's inbound bytes and cuts them into frames. Bytes are added at the write
 * offset and leave at the read offset once a whole frame is there; a partial frame stays until
 * more arrive.
 */
#include "MirvaloBus/FrameByteDecoder.h"
#include "MirvaloBus/FrameByteEncoder.h"

#include <algorithm>
#include <cstring>

namespace mirvalo {

namespace {

constexpr std::size_t headerSize = FrameByteEncoder::headerSize;

std::uint32_t readLength(std::string_view bytes) noexcept
{
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
    // Going through unsigned char keeps bytes of 0x80 and above from being sign-extended; 00 00 01
    // 02 reads as 258.
    return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | std::uint32_t{b[3]};
}

} // namespace

void InboundBuffer::consume(std::size_t count) noexcept
{
    read_ += count;
    // An emptied buffer restarts at offset 0, so the next prepare has no bytes to move.
    if (read_ == write_) {
        read_ = write_ = 0;
    }
}

std::span<char> InboundBuffer::prepare(std::size_t minimum)
{
    if (bytes_.size() - write_ < minimum) {
        // Move the unread bytes to the front before growing.
        if (read_ > 0) {
            std::memmove(bytes_.data(), bytes_.data() + read_, write_ - read_);
            write_ -= read_;
            read_ = 0;
        }
        if (bytes_.size() - write_ < minimum) {
            // With 16384 bytes allocated, 10000 unread and a minimum of 16384, this grows to
            // 32768, the larger of 26384 and the doubled size.
            bytes_.resize(std::max(write_ + minimum, bytes_.size() * 2));
        }
    }
    return {bytes_.data() + write_, bytes_.size() - write_};
}

void InboundBuffer::append(std::string_view bytes)
{
    auto room = prepare(bytes.size());
    std::memcpy(room.data(), bytes.data(), bytes.size());
    commit(bytes.size());
}

std::optional<std::string> FrameByteDecoder::decode(InboundBuffer& buffer) const
{
    const std::string_view unread = buffer.readable();
    if (unread.size() < headerSize) {
        return std::nullopt;
    }
    const std::uint32_t length = readLength(unread);
    if (length > maxFrameLength) {
        throw FramingError::frameTooLarge(length, maxFrameLength);
    }
    // The header check above keeps this subtraction from wrapping.
    if (unread.size() - headerSize < length) {
        return std::nullopt;
    }
    std::string payload(unread.substr(headerSize, length));
    buffer.consume(headerSize + length);
    return payload;
}

std::vector<std::string> FrameByteDecoder::decodeLast(InboundBuffer& buffer, bool /*seenEOF*/) const
{
    std::vector<std::string> frames;
    // The loop tests the optional, not the string, so a zero-length frame does not end it.
    while (auto frame = decode(buffer)) {
        frames.push_back(std::move(*frame));
    }
    return frames;
}

} // namespace mirvalo
