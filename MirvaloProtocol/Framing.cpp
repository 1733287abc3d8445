#include "MirvaloProtocol/Framing.h"

namespace mirvalo {

FramingError::FramingError(std::uint64_t length, std::uint64_t max)
    : Error("frame de " + std::to_string(length) + " bytes excede el máximo de " + std::to_string(max)),
      length_(length), max_(max)
{
}

FramingError FramingError::frameTooLarge(std::uint64_t length, std::uint64_t max)
{
    return FramingError(length, max);
}

namespace {

    constexpr std::size_t headerSize = 4;

    std::uint32_t readLength(const char* header) noexcept
    {
        const auto* bytes = reinterpret_cast<const unsigned char*>(header);
        return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8)
            | std::uint32_t{bytes[3]};
    }

} // namespace

std::string Framing::encode(std::string_view payload)
{
    // The length is never truncated: what 4 bytes cannot say is not framed at all.
    constexpr std::uint64_t largestExpressible = 0xFFFFFFFFu;
    if (payload.size() > largestExpressible) throw FramingError::frameTooLarge(payload.size(), largestExpressible);
    const auto length = static_cast<std::uint32_t>(payload.size());
    std::string frame;
    frame.reserve(headerSize + payload.size());
    frame.push_back(static_cast<char>(length >> 24));
    frame.push_back(static_cast<char>(length >> 16));
    frame.push_back(static_cast<char>(length >> 8));
    frame.push_back(static_cast<char>(length));
    frame.append(payload);
    return frame;
}

std::vector<std::string> FrameDecoder::append(std::string_view chunk)
{
    // Drop what earlier calls returned before the buffer grows again.
    if (start_ > 0) {
        buffer_.erase(0, start_);
        start_ = 0;
    }
    buffer_.append(chunk);

    std::vector<std::string> payloads;
    std::size_t at = 0;
    while (buffer_.size() - at >= headerSize) {
        const std::uint32_t length = readLength(buffer_.data() + at);
        if (length > maxFrameLength_) {
            // The payloads cut in this call are dropped with the bytes before the refused
            // header; the header stays, so that every later call fails alike.
            start_ = at;
            throw FramingError::frameTooLarge(length, maxFrameLength_);
        }
        if (buffer_.size() - at - headerSize < length) break;
        payloads.emplace_back(buffer_, at + headerSize, length);
        at += headerSize + length;
    }
    start_ = at;
    return payloads;
}

} // namespace mirvalo
