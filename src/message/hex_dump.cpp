#include "hex_dump.h"
#include "tag_blob.h"
#include "trace.h"

#include "platform.h"

#include <algorithm>
#include <cstring>

namespace kirvo {
namespace {

constexpr std::uint32_t kBytesPerLine = 48;
constexpr std::size_t kIndent = 8;                             // blanks before each line
constexpr std::size_t kTextColumn = kBytesPerLine * 9 / 4 + 5; // 113
constexpr char kHexDigits[] = "0123456789ABCDEF";

std::size_t HexPosition(std::uint32_t k) {
    return kIndent + 2 * k + k / 4;
}

// One line for a run whose first nGood bytes could be read: "*" marks where reading failed.
// Built whole, blanks only where nothing else goes, and written as it stands.
void WriteLine(const std::uint8_t* pRun, std::uint32_t nRun, std::uint32_t nGood) {
    char line[kIndent + kTextColumn + kBytesPerLine + 1];
    std::memset(line, ' ', kIndent + kTextColumn);
    for (std::uint32_t k = 0; k < nGood; ++k) {
        line[HexPosition(k)] = kHexDigits[pRun[k] >> 4];
        line[HexPosition(k) + 1] = kHexDigits[pRun[k] & 0x0F];
    }
    std::size_t nEnd = kIndent + kTextColumn;
    if (nGood < nRun) {
        line[HexPosition(nGood)] = '*';
    }
    for (std::uint32_t k = 0; k < nGood; ++k) {
        line[nEnd++] = pRun[k] >= 0x20 && pRun[k] <= 0xC8 ? static_cast<char>(pRun[k]) : '.';
    }
    if (nGood < nRun) {
        line[nEnd++] = '*';
    }
    line[nEnd++] = '\n';
    TraceLine(line, nEnd);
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
