#include "trace.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace kirvo {

void Trace(const char* pszFormat, ...) {
    char line[1024];
    std::va_list args;
    va_start(args, pszFormat);
    std::va_list again;
    va_copy(again, args);
    const int nNeeded = std::vsnprintf(line, sizeof line, pszFormat, args);
    va_end(args);
    if (nNeeded < 0) {
        va_end(again);
        return;
    }
    const char* pText = line;
    char* pLong = nullptr;
    auto nBytes = static_cast<std::size_t>(nNeeded);
    if (nBytes >= sizeof line) {
        pLong = static_cast<char*>(std::malloc(nBytes + 1));
        if (pLong != nullptr) {
            std::vsnprintf(pLong, nBytes + 1, pszFormat, again);
            pText = pLong;
        } else {
            nBytes = sizeof line - 1; // out of memory: the line is cut, never lost whole
        }
    }
    va_end(again);
    std::fwrite(pText, 1, nBytes, stdout);
    std::free(pLong);
}

void TraceFlush() {
    std::fflush(stdout);
}

namespace {

// The last character written as the one byte of its value. The Windows C runtime writes
// wide text that way in its default locale, for every character up to U+00FF; elsewhere
// only ASCII is, and the rest is UTF-8.
#if defined(_WIN32)
constexpr char32_t kLastOneByte = 0xFF;
#else
constexpr char32_t kLastOneByte = 0x7F;
#endif

} // namespace

std::string TraceText(std::u16string_view units) {
    std::string text;
    text.reserve(units.size());
    for (std::size_t i = 0; i < units.size(); ++i) {
        char32_t c = units[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
            units[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (units[++i] - 0xDC00);
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        if (c <= kLastOneByte) {
            text += static_cast<char>(c);
        } else if (c < 0x800) {
            text += static_cast<char>(0xC0 | (c >> 6));
            text += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            text += static_cast<char>(0xE0 | (c >> 12));
            text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            text += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            text += static_cast<char>(0xF0 | (c >> 18));
            text += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            text += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return text;
}

} // namespace kirvo
