// Numbers on the wire are little-endian whatever the host's order: these read and write
// them byte by byte.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kirvo {

template <std::unsigned_integral T> constexpr T ReadLittle(const std::uint8_t* pBytes) {
    T nValue = 0;
    for (std::size_t i = sizeof(T); i-- > 0;) {
        nValue = static_cast<T>((nValue << 8) | pBytes[i]);
    }
    return nValue;
}

template <std::unsigned_integral T> constexpr void WriteLittle(std::uint8_t* pBytes, T nValue) {
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        pBytes[i] = static_cast<std::uint8_t>(nValue >> (8 * i));
    }
}

template <std::unsigned_integral T> void AppendLittle(std::vector<std::uint8_t>& bytes, T nValue) {
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        bytes.push_back(static_cast<std::uint8_t>(nValue >> (8 * i)));
    }
}

} // namespace kirvo
