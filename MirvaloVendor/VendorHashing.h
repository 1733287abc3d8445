#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace mirvalo::VendorHashing {

// The SHA-256 digest of `data` as 64 lower-case hexadecimal digits, two per byte, most
// significant digit first, in digest order.
std::string sha256Hex(std::span<const std::uint8_t> data);

// The same over the bytes of a text (UTF-8 as stored).
inline std::string sha256Hex(std::string_view data)
{
    return sha256Hex(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

// The same digest over bytes that come in pieces, so that a large file never has to be in
// memory whole. One object serves one digest after another; it belongs to one thread at a time.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(std::span<const std::uint8_t> data);
    // The digest of the bytes given since the previous digest (or since construction), as
    // sha256Hex writes it; the next bytes start a new one.
    std::string finishHex();

private:
    evp_md_ctx_st* context_;
};

} // namespace mirvalo::VendorHashing
