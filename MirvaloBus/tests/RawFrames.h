#pragma once

// Frames written and read by hand on a raw socket, for the tests and benchmarks that play a
// bus peer without the bus's own code on their side.

#include "MirvaloBus/FrameByteEncoder.h"

#include <unistd.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace mirvalo::rawframes {

// `payload` with its length header.
inline std::string framed(std::string_view payload)
{
    std::string out;
    FrameByteEncoder{}.encode(payload, out);
    return out;
}

// Whether all of `bytes` went out (false once the peer is gone).
inline bool writeAll(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

// Whether `count` bytes came (false at the end of input first).
inline bool readExactly(int fd, char* into, std::size_t count)
{
    while (count > 0) {
        const ssize_t got = ::read(fd, into, count);
        if (got <= 0) return false;
        into += got;
        count -= static_cast<std::size_t>(got);
    }
    return true;
}

// The next frame's payload, or nothing at the end of input.
inline std::optional<std::string> readFrame(int fd)
{
    unsigned char header[4];
    if (!readExactly(fd, reinterpret_cast<char*>(header), 4)) return std::nullopt;
    std::string payload((std::size_t{header[0]} << 24) | (header[1] << 16) | (header[2] << 8) | header[3], '\0');
    if (!readExactly(fd, payload.data(), payload.size())) return std::nullopt;
    return payload;
}

} // namespace mirvalo::rawframes
