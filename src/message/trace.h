// The trace: plain lines on standard output, each written whole by one call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>

namespace kirvo {

#if defined(__GNUC__)
#define KIRVO_PRINTF_LIKE __attribute__((format(printf, 1, 2)))
#else
#define KIRVO_PRINTF_LIKE
#endif

// Formats one line with the C runtime's printf conversions and writes it.
void Trace(const char* pszFormat, ...) KIRVO_PRINTF_LIKE;

// Writes one line that is already whole, its "\n" included, as Trace writes a line.
void TraceLine(const char* pLine, std::size_t nBytes);

// Writes one line made of these pieces, its "\n" among them, as Trace writes a line. For
// the lines of every call: nothing is parsed, so they cost a copy of their bytes.
void TraceJoin(std::initializer_list<std::string_view> pieces);

// Digits for TraceJoin, as printf writes them in any locale: "%d", and "%X" ("%x" when
// bLower) padded with zeros to at least nMinDigits. The text lives in szOut.
std::string_view DecimalText(std::int64_t nValue, char (&szOut)[24]);
std::string_view HexText(std::uint64_t nValue, std::size_t nMinDigits, bool bLower,
                         char (&szOut)[24]);

// Hands the buffered trace to standard output. Each exported call ends with it, so that
// its whole trace has left before it returns, whatever the host does with the stream next.
void TraceFlush();

// UTF-16 text for an 8-bit trace line: UTF-8, with U+FFFD for a unit that is not text;
// on Windows each character from U+0001 to U+00FF is the one byte of its value instead.
std::string TraceText(std::u16string_view units);

// The same for any array of 16-bit units (wchar_t on Windows, char16_t elsewhere).
template <class Unit> std::string TraceText(const Unit* pUnits, std::size_t nUnits) {
    static_assert(sizeof(Unit) == 2, "UTF-16 code units");
    if constexpr (std::is_same_v<Unit, char16_t>) {
        return TraceText(std::u16string_view(pUnits, nUnits));
    } else {
        return TraceText(std::u16string(pUnits, pUnits + nUnits));
    }
}

} // namespace kirvo
