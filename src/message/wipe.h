// Zeroes memory in a way the optimiser may not drop, for buffers that held key bytes.
#pragma once

#include <cstddef>
#include <cstring>

namespace kirvo {

inline void WipeBytes(void* pBytes, std::size_t nBytes) {
#if defined(__GNUC__)
    // A plain memset, many bytes a step; the barrier makes the zeros count as read.
    std::memset(pBytes, 0, nBytes);
    __asm__ __volatile__("" : : "r"(pBytes) : "memory");
#else
    auto* volatile pNext = static_cast<volatile unsigned char*>(pBytes);
    for (std::size_t i = 0; i < nBytes; ++i) {
        pNext[i] = 0;
    }
#endif
}

} // namespace kirvo
