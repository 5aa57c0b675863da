// The guarded reads behind HexDump, and the listing of the library's own bytes.
#pragma once

#include <cstdint>

namespace kirvo {

// Copies nCount bytes without faulting; returns how many leading bytes could be read.
std::uint32_t GuardedRead(const std::uint8_t* pBytes, std::uint32_t nCount, std::uint8_t* pOut);

// HexDump of bytes in storage the library owns, which are read without a guard.
void HexDumpOfOwn(const std::uint8_t* pBytes, std::uint32_t nCount);

} // namespace kirvo
