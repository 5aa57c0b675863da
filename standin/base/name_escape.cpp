/*
 * Spells a name in printable ASCII without blanks, and reads such text back, refusing a broken
 * escape instead of passing it through.
 */
#include "base/name_escape.h"

namespace torbixd {
namespace {

constexpr char kUpperHex[] = "0123456789ABCDEF";

int UpperHexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    return c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
}

} // namespace

std::string EscapeName(std::string_view svName) {
    std::string text;
    for (const char c : svName) {
        // Taken as unsigned, since a byte past 0x7F in a signed char would be negative and index
        // before the hex table.
        const auto b = static_cast<unsigned char>(c);
        // '%' is escaped as well, or the name "a%41" would read back as "aA"; it is written as
        // "a%2541".
        if (b <= 0x20 || b >= 0x7F || b == '%') {
            text += '%';
            text += kUpperHex[b >> 4];
            text += kUpperHex[b & 0xF];
        } else {
            text += c;
        }
    }
    return text;
}

std::optional<std::string> UnescapeName(std::string_view svText) {
    std::string name;
    for (std::size_t i = 0; i < svText.size(); ++i) {
        if (svText[i] != '%') {
            name += svText[i];
            continue;
        }
        // Two digits must follow: in "a%4" the '%' has only 2 characters left, itself included.
        if (svText.size() - i < 3) {
            return std::nullopt;
        }
        const int nHigh = UpperHexDigit(svText[i + 1]);
        const int nLow = UpperHexDigit(svText[i + 2]);
        if (nHigh < 0 || nLow < 0) {
            return std::nullopt;
        }
        name += static_cast<char>(nHigh * 16 + nLow);
        i += 2;
    }
    return name;
}

} // namespace torbixd
