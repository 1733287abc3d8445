#pragma once

#include <string_view>

// Blanks are spaces, tabs and the other Unicode space separators (general category Zs).
// Line breaks are never blanks, so a text that ends in one keeps it.
namespace mirvalo::TextTrim {

// True for a tab or a Unicode space separator.
bool isBlankCharacter(char32_t character) noexcept;

// `text` without the blanks at both ends; the view points into `text`. Bytes that are not
// valid UTF-8 are never blanks.
std::string_view trim(std::string_view text) noexcept;

// True when the text is empty or holds blanks alone.
bool isBlank(std::string_view text) noexcept;

} // namespace mirvalo::TextTrim
