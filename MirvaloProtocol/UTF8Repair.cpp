/*
 * Rebuilds a byte string as well-formed UTF-8 in one pass, copying whole sequences and writing
 * U+FFFD where one cannot be completed.
 */
#include "MirvaloProtocol/UTF8Repair.h"

#include <cstddef>

namespace mirvalo {

std::string repairedUTF8(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        if (lead < 0x80) {
            out.push_back(static_cast<char>(lead));
            ++i;
            continue;
        }
        int needed = 0;
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        // E0 and F0 narrow the second byte to shut out overlong forms, ED to shut out surrogates,
        // F4 to stay within U+10FFFF. Other leads from 0x80 up keep needed at 0 and are replaced
        // singly.
        if (lead >= 0xC2 && lead <= 0xDF) needed = 1;
        else if (lead == 0xE0) needed = 2, low = 0xA0;
        else if (lead == 0xED) needed = 2, high = 0x9F;
        else if (lead >= 0xE1 && lead <= 0xEF) needed = 2;
        else if (lead == 0xF0) needed = 3, low = 0x90;
        else if (lead == 0xF4) needed = 3, high = 0x8F;
        else if (lead >= 0xF1 && lead <= 0xF3) needed = 3;
        std::size_t next = i + 1;
        int matched = 0;
        while (matched < needed && next < bytes.size()) {
            const auto byte = static_cast<unsigned char>(bytes[next]);
            if (matched == 0 ? (byte < low || byte > high) : (byte < 0x80 || byte > 0xBF)) break;
            ++matched;
            ++next;
        }
        if (needed > 0 && matched == needed) out.append(bytes.substr(i, next - i));
        else out.append("\xEF\xBF\xBD");
        // Resumes at the byte that broke the sequence, so E2 82 41 gives one U+FFFD and then 'A'.
        i = next;
    }
    return out;
}

} // namespace mirvalo
