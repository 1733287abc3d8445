#include "MirvaloProtocol/TextTrim.h"

#include <cstdint>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace mirvalo::TextTrim {

bool isBlankCharacter(char32_t character) noexcept
{
    return character == U'\t' || u_charType(static_cast<UChar32>(character)) == U_SPACE_SEPARATOR;
}

namespace {

const std::uint8_t* bytes(std::string_view text) noexcept
{
    return reinterpret_cast<const std::uint8_t*>(text.data());
}

// A UTF-8 sequence is at most this long; looking at a window of it keeps ICU's 32-bit
// offsets small whatever the length of the text.
constexpr std::size_t longestSequence = 4;

// The length of the blank that starts at `offset`, or 0 when none starts there.
std::size_t blankAt(std::string_view text, std::size_t offset) noexcept
{
    const std::string_view window = text.substr(offset, longestSequence);
    std::int32_t index = 0;
    UChar32 character;
    U8_NEXT(bytes(window), index, static_cast<std::int32_t>(window.size()), character);
    if (character < 0 || !isBlankCharacter(static_cast<char32_t>(character))) return 0;
    return static_cast<std::size_t>(index);
}

// The length of the blank that ends at `end`, or 0 when none ends there.
std::size_t blankBefore(std::string_view text, std::size_t end) noexcept
{
    const std::size_t start = end > longestSequence ? end - longestSequence : 0;
    const std::string_view window = text.substr(start, end - start);
    auto index = static_cast<std::int32_t>(window.size());
    UChar32 character;
    U8_PREV(bytes(window), 0, index, character);
    if (character < 0 || !isBlankCharacter(static_cast<char32_t>(character))) return 0;
    return window.size() - static_cast<std::size_t>(index);
}

} // namespace

std::string_view trim(std::string_view text) noexcept
{
    std::size_t begin = 0;
    while (begin < text.size()) {
        const std::size_t length = blankAt(text, begin);
        if (length == 0) break;
        begin += length;
    }
    text.remove_prefix(begin);
    std::size_t end = text.size();
    while (end > 0) {
        const std::size_t length = blankBefore(text, end);
        if (length == 0) break;
        end -= length;
    }
    return text.substr(0, end);
}

bool isBlank(std::string_view text) noexcept
{
    return trim(text).empty();
}

} // namespace mirvalo::TextTrim
