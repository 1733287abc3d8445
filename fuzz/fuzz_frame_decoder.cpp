// The bus frame decoders over a byte stream cut into chunks of varying size: the protocol's
// incremental FrameDecoder and the bus connection's inbound stage (FrameByteDecoder over an
// InboundBuffer) must both return exactly the frames a plain reading of the stream finds, keep
// the rest pending, refuse the first oversized header however the stream is cut, and keep
// refusing it. The bus stage's frames, encoded by its outbound stage, are the stream again.
//
// Input: one byte choosing the largest accepted payload (0: the default 16 MiB, else a small
// limit), one byte seeding the chunk sizes, then the stream.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "MirvaloBus/FrameByteDecoder.h"
#include "MirvaloBus/FrameByteEncoder.h"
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

// The chunk sizes, from the seed byte: 0 to 96 bytes each.
std::vector<std::size_t> chunking(std::uint32_t seed, std::size_t total)
{
    std::vector<std::size_t> sizes;
    for (std::size_t fed = 0; fed < total;) {
        seed = seed * 1103515245u + 12345u;
        sizes.push_back(std::min<std::size_t>(total - fed, (seed >> 16) % 97));
        fed += sizes.back();
    }
    return sizes;
}

void checkFrameDecoder(std::string_view stream, std::uint64_t max, const std::vector<std::size_t>& chunks)
{
    FrameDecoder decoder(max);
    fuzz::check(decoder.maxFrameLength() == max, "límite distinto del pedido");
    std::size_t fed = 0;
    std::size_t returned = 0; // frames returned so far
    for (const std::size_t chunk : chunks) {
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
            return;
        }
    }
}

// The bus connection's stage: bytes land in the buffer as a socket read puts them there
// (prepare, fill, commit), and whole frames are taken one call at a time.
void checkFrameByteDecoder(std::string_view stream, std::uint64_t max, const std::vector<std::size_t>& chunks)
{
    const FrameByteDecoder decoder{max};
    InboundBuffer buffer;
    std::size_t fed = 0;
    std::size_t returned = 0;
    std::string framed; // the frames taken, encoded again by the outbound stage
    for (const std::size_t chunk : chunks) {
        const std::span<char> room = buffer.prepare(chunk);
        fuzz::check(room.size() >= chunk, "el buffer no dio el sitio pedido");
        std::copy_n(stream.data() + fed, chunk, room.data());
        buffer.commit(chunk);
        fed += chunk;
        const Reading expected = read(stream.substr(0, fed), max);
        try {
            while (std::optional<std::string> payload = decoder.decode(buffer)) {
                fuzz::check(returned < expected.payloads.size() && *payload == expected.payloads[returned],
                            "el decoder del bus devolvió otro frame");
                ++returned;
                FrameByteEncoder{}.encode(*payload, framed);
            }
            fuzz::check(!expected.refused, "el decoder del bus no rechazó una cabecera que excede el máximo");
            fuzz::check(returned == expected.payloads.size(), "el decoder del bus dejó un frame entero sin devolver");
            fuzz::check(buffer.readable() == stream.substr(expected.end, fed - expected.end),
                        "el buffer del bus no guarda exactamente lo pendiente");
        } catch (const FramingError& error) {
            fuzz::check(expected.refused && error.length() == *expected.refused && error.max() == max,
                        "el decoder del bus rechazó otra cosa");
            fuzz::check(returned == expected.payloads.size(), "el decoder del bus rechazó antes de tiempo");
            try {
                decoder.decodeLast(buffer, true);
                fuzz::fail("tras un rechazo, el decoder del bus leyó algo");
            } catch (const FramingError& again) {
                fuzz::check(again == error, "el segundo rechazo del bus es distinto del primero");
            }
            return;
        }
    }
    fuzz::check(decoder.decodeLast(buffer, true).empty(), "al final quedaba un frame entero");
    fuzz::check(framed == stream.substr(0, framed.size()) && framed.size() == read(stream, max).end,
                "los frames escritos otra vez no son el flujo");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2) return 0;
    const std::uint64_t max = data[0] == 0 ? Framing::defaultMaxFrameLength : std::uint64_t{data[0]} * 3;
    const std::string_view stream = fuzz::asText(data + 2, size - 2);
    const std::vector<std::size_t> chunks = chunking(data[1] | 0x100u, stream.size());
    checkFrameDecoder(stream, max, chunks);
    checkFrameByteDecoder(stream, max, chunks);
    return 0;
}
