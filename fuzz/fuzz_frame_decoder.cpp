// The bus frame decoder over a byte stream cut into chunks of varying size: it must return
// exactly the frames a plain reading of the stream finds, keep the rest pending, refuse the
// first oversized header however the stream is cut, and keep refusing it.
//
// Input: one byte choosing the largest accepted payload (0: the default 16 MiB, else a small
// limit), one byte seeding the chunk sizes, then the stream.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "MirvaloProtocol/Framing.h"
#include "fuzz/FuzzSupport.h"

using namespace mirvalo;

namespace {

std::uint32_t headerAt(std::string_view stream, std::size_t at)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(stream.data() + at);
    return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) | bytes[3];
}

// The plain reading of the first `length` bytes: the whole frames in order, and the length
// of the oversized header met at a frame boundary, if any.
struct Reading {
    std::vector<std::string_view> payloads;
    std::size_t end = 0; // where the last whole frame ends
    std::optional<std::uint32_t> refused;
};

Reading read(std::string_view stream, std::uint64_t max)
{
    Reading reading;
    while (stream.size() - reading.end >= 4) {
        const std::uint32_t length = headerAt(stream, reading.end);
        if (length > max) {
            reading.refused = length;
            break;
        }
        if (stream.size() - reading.end - 4 < length) break;
        reading.payloads.push_back(stream.substr(reading.end + 4, length));
        reading.end += 4 + length;
    }
    return reading;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2) return 0;
    const std::uint64_t max = data[0] == 0 ? Framing::defaultMaxFrameLength : std::uint64_t{data[0]} * 3;
    std::uint32_t seed = data[1] | 0x100u;
    const std::string_view stream = fuzz::asText(data + 2, size - 2);

    FrameDecoder decoder(max);
    fuzz::check(decoder.maxFrameLength() == max, "límite distinto del pedido");
    std::size_t fed = 0;
    std::size_t returned = 0; // frames returned so far
    while (fed < stream.size()) {
        seed = seed * 1103515245u + 12345u;
        const std::size_t chunk = std::min<std::size_t>(stream.size() - fed, (seed >> 16) % 97);
        const std::size_t before = fed;
        fed += chunk;
        const Reading expected = read(stream.substr(0, fed), max);
        try {
            const std::vector<std::string> payloads = decoder.append(stream.substr(before, chunk));
            fuzz::check(!expected.refused, "una cabecera que excede el máximo no se rechazó");
            fuzz::check(returned + payloads.size() == expected.payloads.size(), "número de frames distinto");
            for (std::size_t i = 0; i < payloads.size(); ++i)
                fuzz::check(payloads[i] == expected.payloads[returned + i], "payload distinto");
            returned += payloads.size();
            fuzz::check(decoder.pendingBytes() == fed - expected.end, "bytes pendientes distintos");
        } catch (const FramingError& error) {
            fuzz::check(expected.refused.has_value(), "se rechazó un frame dentro del máximo");
            fuzz::check(error.length() == *expected.refused && error.max() == max, "rechazo con otros datos");
            // Every later call fails alike, whatever arrives.
            for (std::string_view more : {std::string_view(), stream.substr(fed)}) {
                try {
                    decoder.append(more);
                    fuzz::fail("tras un rechazo, otra llamada no falló");
                } catch (const FramingError& again) {
                    fuzz::check(again == error, "el segundo rechazo es distinto del primero");
                }
            }
            return 0;
        }
    }

    // What was returned, framed again, is the stream up to the last whole frame.
    std::string framed;
    for (std::string_view payload : read(stream, max).payloads) framed += Framing::encode(payload);
    fuzz::check(framed == stream.substr(0, framed.size()), "los frames escritos otra vez no son el flujo");
    return 0;
}
