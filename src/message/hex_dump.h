// The guarded reads behind HexDump, and the listing of bytes already copied by one.
#pragma once

#include <cstdint>

namespace kirvo {

// Copies nCount bytes without faulting; returns how many leading bytes could be read.
std::uint32_t GuardedRead(const std::uint8_t* pBytes, std::uint32_t nCount, std::uint8_t* pOut);

// HexDump of bytes that a guarded read has already copied, so they need no read of their own.
void HexDumpOfCopy(const std::uint8_t* pCopy, std::uint32_t nCount);

} // namespace kirvo
