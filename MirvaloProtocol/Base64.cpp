/*
 * Turns bytes into padded base64 text and back. Both directions pack data into a 24-bit group,
 * three bytes on one side and four 6-bit digits on the other, and treat a short last group
 * separately. encode reads the alphabet directly, while decode uses a reverse table built from
 * that same alphabet at compile time, so the two cannot disagree.
 */
#include "MirvaloProtocol/Base64.h"

#include <array>

namespace mirvalo::Base64 {

namespace {

constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Digit values run from 0 to 63, so this marker can never be mistaken for one.
constexpr std::uint8_t invalid = 0xFF;

constexpr std::array<std::uint8_t, 256> makeDecodeTable()
{
    std::array<std::uint8_t, 256> table{};
    table.fill(invalid);
    for (std::size_t i = 0; i < alphabet.size(); ++i) table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
    return table;
}

constexpr std::array<std::uint8_t, 256> decodeTable = makeDecodeTable();

} // namespace

std::string encode(std::span<const std::uint8_t> bytes)
{
    std::string text;
    // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
    text.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t group = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        text.push_back(alphabet[(group >> 18) & 0x3F]);
        text.push_back(alphabet[(group >> 12) & 0x3F]);
        text.push_back(alphabet[(group >> 6) & 0x3F]);
        text.push_back(alphabet[group & 0x3F]);
    }
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        // Absent bytes count as zero bits: the single byte 0x4D gives digits 19 and 16, hence
        // "TQ==".
        std::uint32_t group = std::uint32_t{bytes[i]} << 16;
        if (rest == 2) group |= std::uint32_t{bytes[i + 1]} << 8;
        text.push_back(alphabet[(group >> 18) & 0x3F]);
        text.push_back(alphabet[(group >> 12) & 0x3F]);
        text.push_back(rest == 2 ? alphabet[(group >> 6) & 0x3F] : '=');
        text.push_back('=');
    }
    return text;
}

std::optional<std::vector<std::uint8_t>> decode(std::string_view text)
{
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t padding = 0;
    // A non-empty text has at least four characters here, so looking two back stays in range.
    // "====" counts as padding 2, then fails on its first character.
    if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;

    std::vector<std::uint8_t> bytes;
    bytes.reserve(text.size() / 4 * 3 - padding);
    const std::size_t digits = text.size() - padding;
    std::uint32_t group = 0;
    for (std::size_t i = 0; i < digits; ++i) {
        // Without the unsigned cast, a character above 0x7F could become a negative index where
        // char is signed.
        const std::uint8_t value = decodeTable[static_cast<unsigned char>(text[i])];
        if (value == invalid) return std::nullopt; // also an "=" before the end
        group = (group << 6) | value;
        if (i % 4 == 3) {
            bytes.push_back(static_cast<std::uint8_t>(group >> 16));
            bytes.push_back(static_cast<std::uint8_t>(group >> 8));
            bytes.push_back(static_cast<std::uint8_t>(group));
            group = 0;
        }
    }
    // The bits left over before the padding carry nothing; like most decoders we ignore them.
    if (padding == 2) {
        // "TQ==" leaves 19 * 64 + 16 = 1232, and 1232 >> 4 is 77, the original byte.
        bytes.push_back(static_cast<std::uint8_t>(group >> 4)); // "xy==": 12 bits
    } else if (padding == 1) {
        // "xyz=": 18 bits
        bytes.push_back(static_cast<std::uint8_t>(group >> 10));
        // The cast keeps only the low eight bits, dropping those of the byte pushed just before.
        bytes.push_back(static_cast<std::uint8_t>(group >> 2));
    }
    return bytes;
}

} // namespace mirvalo::Base64
