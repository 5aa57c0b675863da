// Reading one element header out of a message, the careful way: the header must fit in
// what remains, and the value length is compared with what remains by subtraction.
#pragma once

#include "wire.h"

#include <cstdint>
#include <optional>

namespace kirvo {

struct ElementHeader {
    std::int32_t nValueLength;
    std::uint8_t nTag;
    bool bFits; // the value lies wholly inside the message
    std::int32_t Size() const { return nValueLength + kElementHeaderBytes; }
};

// The header at nOffset, or none when fewer than 3 bytes remain there.
inline std::optional<ElementHeader> ReadElementHeader(const std::uint8_t* pData,
                                                      std::int32_t nLength, std::int32_t nOffset) {
    if (nOffset < 0 || nLength - nOffset < kElementHeaderBytes) {
        return std::nullopt;
    }
    const std::uint8_t* pHeader = pData + nOffset;
    const std::int32_t nValueLength = pHeader[0] | (pHeader[1] << 8);
    const std::int32_t nRemaining = nLength - nOffset - kElementHeaderBytes;
    return ElementHeader{nValueLength, pHeader[2], nValueLength <= nRemaining};
}

} // namespace kirvo
