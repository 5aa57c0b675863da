// Zeroes memory in a way the optimiser may not drop, for buffers that held key bytes.
#pragma once

#include <cstddef>

namespace kirvo {

inline void WipeBytes(void* pBytes, std::size_t nBytes) {
    auto* volatile pNext = static_cast<volatile unsigned char*>(pBytes);
    for (std::size_t i = 0; i < nBytes; ++i) {
        pNext[i] = 0;
    }
}

} // namespace kirvo
