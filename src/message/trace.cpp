#include "trace.h"

#include "unicode.h"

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

void TraceLine(const char* pLine, std::size_t nBytes) {
    std::fwrite(pLine, 1, nBytes, stdout);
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
    return kirvo::text::Utf16ToShown(units, kLastOneByte);
}

} // namespace kirvo
