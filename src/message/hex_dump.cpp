#include "hex_dump.h"
#include "tag_blob.h"
#include "trace.h"

#include "platform.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace kirvo {
namespace {

constexpr std::uint32_t kBytesPerLine = 48;
constexpr std::size_t kIndent = 8;                             // blanks before each line
constexpr std::size_t kTextColumn = kBytesPerLine * 9 / 4 + 5; // 113
constexpr char kHexDigits[] = "0123456789ABCDEF";

// Each byte's two hex digits, looked up whole.
constexpr auto kHexPairs = [] {
    std::array<std::array<char, 2>, 256> pairs{};
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        pairs[i] = {kHexDigits[i >> 4], kHexDigits[i & 0x0F]};
    }
    return pairs;
}();

// One line for a run whose first nGood bytes could be read: "*" marks where reading failed.
// Built whole, blanks only where nothing else goes, and written as it stands: the hex in
// groups of four bytes with a blank between groups, then the bytes as text.
void WriteLine(const std::uint8_t* pRun, std::uint32_t nRun, std::uint32_t nGood) {
    char line[kIndent + kTextColumn + kBytesPerLine + 1];
    std::memset(line, ' ', kIndent + kTextColumn);
    char* pHex = line + kIndent;
    char* pText = line + kIndent + kTextColumn;
    for (std::uint32_t k = 0; k < nGood; ++k) {
        const std::uint8_t nByte = pRun[k];
        std::memcpy(pHex, kHexPairs[nByte].data(), 2);
        pHex += k % 4 == 3 ? 3 : 2;
        *pText++ = nByte >= 0x20 && nByte <= 0xC8 ? static_cast<char>(nByte) : '.';
    }
    if (nGood < nRun) {
        *pHex = '*';
        *pText++ = '*';
    }
    *pText++ = '\n';
    TraceLine(line, static_cast<std::size_t>(pText - line));
}

} // namespace

// Copies through the kernel, so that memory which cannot be read is reported rather than
// faulting. Returns how many leading bytes could be read.
std::uint32_t GuardedRead(const std::uint8_t* pBytes, std::uint32_t nCount, std::uint8_t* pOut) {
    SIZE_T nRead = 0;
    if (ReadProcessMemory(GetCurrentProcess(), pBytes, pOut, nCount, &nRead) != FALSE) {
        return nCount;
    }
    // Find the first byte that faults: every byte before it is good.
    std::uint32_t nGood = 0;
    while (nGood < nCount && ReadProcessMemory(GetCurrentProcess(), pBytes + nGood, pOut + nGood, 1,
                                               &nRead) != FALSE) {
        ++nGood;
    }
    return nGood;
}

void HexDump(const std::uint8_t* pBytes, std::uint32_t nCount) {
    std::uint8_t run[kBytesPerLine];
    for (std::uint32_t nStart = 0; nStart < nCount;) {
        const std::uint32_t nRun = std::min(kBytesPerLine, nCount - nStart);
        WriteLine(run, nRun, GuardedRead(pBytes + nStart, nRun, run));
        nStart += nRun;
    }
}

void HexDumpOfOwn(const std::uint8_t* pBytes, std::uint32_t nCount) {
    for (std::uint32_t nStart = 0; nStart < nCount;) {
        const std::uint32_t nRun = std::min(kBytesPerLine, nCount - nStart);
        WriteLine(pBytes + nStart, nRun, nRun);
        nStart += nRun;
    }
}

} // namespace kirvo
