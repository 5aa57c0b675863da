/*
 * Builds trace lines and passes each to stdout in one fwrite, which TraceFlush later pushes out.
 * Trace formats its arguments while TraceJoin only copies pieces, and both use a stack buffer
 * unless the line is too long for it. DecimalText and HexText return views into the caller's
 * array, which must stay alive and unchanged until TraceJoin has copied them.
 */
#include "trace.h"

#include "unicode.h"

#include <algorithm>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kirvo {

void Trace(const char* pszFormat, ...) {
    char line[1024];
    std::va_list args;
    va_start(args, pszFormat);
    std::va_list again;
    // The first vsnprintf uses up args, so a second pass over the arguments needs its own copy.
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
    // The count excludes the terminator: 1023 characters fit the array, 1024 need the heap.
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

void TraceJoin(std::initializer_list<std::string_view> pieces) {
    std::size_t nBytes = 0;
    for (const std::string_view piece : pieces) {
        nBytes += piece.size();
    }
    char line[1024];
    char* pLine = line;
    char* pLong = nullptr;
    // No terminator is stored here, so exactly 1024 bytes still fit.
    if (nBytes > sizeof line) {
        pLong = static_cast<char*>(std::malloc(nBytes));
        if (pLong != nullptr) {
            pLine = pLong;
        } else {
            nBytes = sizeof line - 1; // out of memory: cut where Trace cuts
        }
    }
    std::size_t nAt = 0;
    for (const std::string_view piece : pieces) {
        // Limits the copy to the room left, which matters only after a cut; later pieces then copy
        // nothing.
        const std::size_t nCopy = std::min(piece.size(), nBytes - nAt);
        // An empty view may hold a null pointer, which memcpy must not be given.
        if (nCopy > 0) {
            std::memcpy(pLine + nAt, piece.data(), nCopy);
        }
        nAt += nCopy;
    }
    std::fwrite(pLine, 1, nBytes, stdout);
    std::free(pLong);
}

std::string_view DecimalText(std::int64_t nValue, char (&szOut)[24]) {
    // The longest value, the minimum with its sign, takes 20 characters, so the conversion cannot
    // run out of room.
    const auto result = std::to_chars(szOut, szOut + sizeof szOut, nValue);
    return {szOut, static_cast<std::size_t>(result.ptr - szOut)};
}

std::string_view HexText(std::uint64_t nValue, std::size_t nMinDigits, bool bLower,
                         char (&szOut)[24]) {
    char digits[16];
    const auto result = std::to_chars(digits, digits + sizeof digits, nValue, 16);
    const auto nDigits = static_cast<std::size_t>(result.ptr - digits);
    // At least every digit, at most the 24 bytes of szOut. For 0x2A with nMinDigits 4, two digits
    // give width 4 and two zeros: "002A".
    const std::size_t nWidth = std::clamp(nMinDigits, nDigits, sizeof szOut);
    const std::size_t nPad = nWidth - nDigits;
    std::fill_n(szOut, nPad, '0');
    for (std::size_t i = 0; i < nDigits; ++i) {
        const char c = digits[i];
        szOut[nPad + i] = bLower || c < 'a' ? c : static_cast<char>(c - 'a' + 'A');
    }
    return {szOut, nWidth};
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
