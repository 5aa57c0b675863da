#include "tag_blob.h"
#include "trace.h"

#include "platform.h"

#include <algorithm>
#include <cstring>

namespace kirvo {
namespace {

constexpr std::uint32_t kBytesPerLine = 48;
constexpr std::size_t kScratchLine = 1000;
constexpr std::size_t kTextColumn = kBytesPerLine * 9 / 4 + 5; // 113
constexpr char kHexDigits[] = "0123456789ABCDEF";

// Copies a run of bytes through the kernel, so that memory which cannot be read is
// reported rather than faulting. Returns how many leading bytes could be read.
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

std::size_t HexPosition(std::uint32_t k) {
    return 2 * k + k / 4;
}

} // namespace

void HexDump(const std::uint8_t* pBytes, std::uint32_t nCount) {
    char line[kScratchLine + 1];
    std::uint8_t run[kBytesPerLine];
    for (std::uint32_t nStart = 0; nStart < nCount;) {
        const std::uint32_t nRun = std::min(kBytesPerLine, nCount - nStart);
        std::memset(line, ' ', kScratchLine);
        const std::uint32_t nGood = GuardedRead(pBytes + nStart, nRun, run);

        for (std::uint32_t k = 0; k < nGood; ++k) {
            line[HexPosition(k)] = kHexDigits[run[k] >> 4];
            line[HexPosition(k) + 1] = kHexDigits[run[k] & 0x0F];
        }
        std::size_t nEnd = kTextColumn;
        if (nGood < nRun) {
            line[HexPosition(nGood)] = '*';
        }
        for (std::uint32_t k = 0; k < nGood; ++k) {
            line[nEnd++] = run[k] >= 0x20 && run[k] <= 0xC8 ? static_cast<char>(run[k]) : '.';
        }
        if (nGood < nRun) {
            line[nEnd++] = '*';
        }
        line[nEnd] = '\0';
        Trace("        %s\n", line);
        nStart += nRun;
    }
}

} // namespace kirvo
