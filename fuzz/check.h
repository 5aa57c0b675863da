// What the fuzz targets share: the entry points, a failed expectation that stops the run,
// and the well-formed walk written out plainly, to hold the library's against.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerInitialize(int* pArgc, char*** pArgv);
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* pData, std::size_t nSize);

namespace kirvo::fuzz {

inline void Expect(bool bHolds, const char* pszWhat) {
    if (!bHolds) {
        std::fprintf(stderr, "fuzz expectation failed: %s\n", pszWhat);
        std::abort();
    }
}

// The traces go nowhere: writing them costs, and the fuzzer reports on standard error.
inline void SilenceTrace() {
    Expect(std::freopen("/dev/null", "w", stdout) != nullptr, "standard output to /dev/null");
}

// From offset 0, while at least 3 bytes remain, step over L + 3; well formed when the
// steps end exactly at the end.
inline bool WalksToTheEnd(const std::uint8_t* pBytes, std::size_t nSize) {
    std::size_t nOffset = 0;
    while (nSize - nOffset >= 3) {
        nOffset += 3 + (pBytes[nOffset] | (pBytes[nOffset + 1] << 8));
        if (nOffset > nSize) {
            return false;
        }
    }
    return nOffset == nSize;
}

} // namespace kirvo::fuzz
