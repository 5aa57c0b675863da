/*
 * Decodes UTF-8 one character at a time and appends one or two UTF-16 units for each. The first
 * malformed sequence ends the conversion with an empty result, so no partial text is returned.
 */
#include "utf16.h"

namespace kirvo_cli {

std::optional<KirvoString> ToUtf16(std::string_view svText) {
    KirvoString units;
    for (std::size_t i = 0; i < svText.size();) {
        const auto nLead = static_cast<unsigned char>(svText[i]);
        // Counts the bytes that follow the lead byte; 4 marks a byte that cannot start a
        // character.
        const std::size_t nMore = nLead < 0x80                    ? 0
                                  : nLead >= 0xC2 && nLead < 0xE0 ? 1
                                  : nLead >= 0xE0 && nLead < 0xF0 ? 2
                                  : nLead >= 0xF0 && nLead < 0xF5 ? 3
                                                                  : 4;
        if (nMore == 4 || i + nMore >= svText.size()) {
            return std::nullopt;
        }
        // The mask keeps the lead's payload bits: for C3 A9, 0xC3 & 0x1F is 3, and (3 << 6) | 0x29
        // gives 0xE9.
        char32_t nCode = nMore == 0 ? nLead : nLead & (0x3F >> nMore);
        for (std::size_t k = 1; k <= nMore; ++k) {
            const auto nNext = static_cast<unsigned char>(svText[i + k]);
            if ((nNext & 0xC0) != 0x80) {
                return std::nullopt;
            }
            nCode = (nCode << 6) | (nNext & 0x3F);
        }
        constexpr char32_t kLeast[] = {0, 0x80, 0x800, 0x10000};
        if (nCode < kLeast[nMore] || nCode > 0x10FFFF || (nCode >= 0xD800 && nCode <= 0xDFFF)) {
            return std::nullopt;
        }
        if (nCode >= 0x10000) {
            // U+1F600 leaves 0xF600, whose upper bits 0x3D give 0xD83D and lower bits 0x200 give
            // 0xDE00.
            nCode -= 0x10000;
            units += static_cast<kirvo_char16>(0xD800 + (nCode >> 10));
            units += static_cast<kirvo_char16>(0xDC00 + (nCode & 0x3FF));
        } else {
            units += static_cast<kirvo_char16>(nCode);
        }
        i += nMore + 1;
    }
    return units;
}

} // namespace kirvo_cli
