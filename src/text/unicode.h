// The one converter between UTF-8 and UTF-16 for the library's trace, the stand-in of the
// Windows calls, torbixd, the kirvo host and the tests. Units are any 16-bit code unit
// type: char16_t, or wchar_t on Windows. Header only, so each of them builds it in.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kirvo::text {

constexpr char32_t kReplacement = 0xFFFD;

namespace detail {

constexpr bool IsHighSurrogate(char32_t c) {
    return c >= 0xD800 && c <= 0xDBFF;
}
constexpr bool IsLowSurrogate(char32_t c) {
    return c >= 0xDC00 && c <= 0xDFFF;
}

// Code points up to nLastOneByte are written as the one byte of their value, the rest as
// UTF-8. A lone surrogate is U+FFFD when bReplace, else the text is refused.
template <typename Units>
std::optional<std::string> FromUtf16(const Units& units, bool bReplace, char32_t nLastOneByte) {
    // Text is mostly ASCII: that leading part is copied unit for byte, in one pass.
    std::string sText(units.size(), '\0');
    char* pText = sText.data();
    std::size_t nAscii = 0;
    for (; nAscii < units.size(); ++nAscii) {
        const auto unit = static_cast<char16_t>(units[nAscii]);
        if (unit >= 0x80) {
            break;
        }
        pText[nAscii] = static_cast<char>(unit);
    }
    if (nAscii == units.size()) {
        return sText;
    }
    sText.resize(nAscii);
    sText.reserve(units.size() + 8);
    for (std::size_t i = nAscii; i < units.size(); ++i) {
        char32_t c = static_cast<char16_t>(units[i]);
        if (IsHighSurrogate(c) && i + 1 < units.size() &&
            IsLowSurrogate(static_cast<char16_t>(units[i + 1]))) {
            c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<char16_t>(units[++i]) - 0xDC00);
        } else if (IsHighSurrogate(c) || IsLowSurrogate(c)) {
            if (!bReplace) {
                return std::nullopt;
            }
            c = kReplacement;
        }
        if (c <= nLastOneByte) {
            sText += static_cast<char>(c);
        } else if (c < 0x800) {
            sText += static_cast<char>(0xC0 | (c >> 6));
            sText += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            sText += static_cast<char>(0xE0 | (c >> 12));
            sText += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            sText += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            sText += static_cast<char>(0xF0 | (c >> 18));
            sText += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            sText += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            sText += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return sText;
}

} // namespace detail

// Strict: none for a lone surrogate.
template <typename Units> std::optional<std::string> Utf16ToUtf8(const Units& units) {
    return detail::FromUtf16(units, false, 0x7F);
}

// For showing: a lone surrogate becomes U+FFFD, and code points up to nLastOneByte are
// written as one byte each (0x7F: plain UTF-8).
template <typename Units> std::string Utf16ToShown(const Units& units, char32_t nLastOneByte) {
    return *detail::FromUtf16(units, true, nLastOneByte);
}

// Strict: none for an invalid form, an overlong one, a surrogate or a value past U+10FFFF.
template <typename Unit = char16_t>
std::optional<std::basic_string<Unit>> Utf8ToUtf16(std::string_view svText) {
    // The leading ASCII, as mostly all of it, is copied byte for unit.
    std::size_t nAscii = 0;
    while (nAscii < svText.size() && static_cast<unsigned char>(svText[nAscii]) < 0x80) {
        ++nAscii;
    }
    std::basic_string<Unit> units(nAscii, Unit{});
    Unit* pUnits = units.data();
    for (std::size_t i = 0; i < nAscii; ++i) {
        pUnits[i] = static_cast<Unit>(svText[i]);
    }
    if (nAscii == svText.size()) {
        return units;
    }
    units.reserve(svText.size());
    for (std::size_t i = nAscii; i < svText.size();) {
        const auto nLead = static_cast<unsigned char>(svText[i]);
        const std::size_t nMore = nLead < 0x80                    ? 0
                                  : nLead >= 0xC2 && nLead < 0xE0 ? 1
                                  : nLead >= 0xE0 && nLead < 0xF0 ? 2
                                  : nLead >= 0xF0 && nLead < 0xF5 ? 3
                                                                  : 4;
        if (nMore == 4 || svText.size() - i - 1 < nMore) {
            return std::nullopt;
        }
        char32_t c = nMore == 0 ? nLead : nLead & (0x3F >> nMore);
        for (std::size_t k = 1; k <= nMore; ++k) {
            const auto nNext = static_cast<unsigned char>(svText[i + k]);
            if ((nNext & 0xC0) != 0x80) {
                return std::nullopt;
            }
            c = (c << 6) | (nNext & 0x3F);
        }
        constexpr char32_t kLeast[] = {0, 0x80, 0x800, 0x10000};
        if (c < kLeast[nMore] || c > 0x10FFFF || detail::IsHighSurrogate(c) ||
            detail::IsLowSurrogate(c)) {
            return std::nullopt;
        }
        if (c >= 0x10000) {
            c -= 0x10000;
            units += static_cast<Unit>(0xD800 + (c >> 10));
            units += static_cast<Unit>(0xDC00 + (c & 0x3FF));
        } else {
            units += static_cast<Unit>(c);
        }
        i += nMore + 1;
    }
    return units;
}

} // namespace kirvo::text
