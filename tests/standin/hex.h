// Request bytes written in the tests as hex text: "24 00 10" and so on, blanks free.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace standin_test {

inline std::vector<std::uint8_t> Hex(std::string_view svText) {
    std::vector<std::uint8_t> bytes;
    int nHigh = -1;
    for (const char c : svText) {
        if (c == ' ') {
            continue;
        }
        const int nDigit = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
        if (nHigh < 0) {
            nHigh = nDigit;
        } else {
            bytes.push_back(static_cast<std::uint8_t>(nHigh * 16 + nDigit));
            nHigh = -1;
        }
    }
    return bytes;
}

// The 28 zero bytes in the middle of every KeyHashRecord the library builds.
inline const std::string kZeros28 = std::string(56, '0');

// ZYNTag_KeyHash (10) with number 1, kind normal: the element the library sends.
inline const std::string kKeyHash1 = "24 00 10 01000000" + kZeros28 + "FE000000";

} // namespace standin_test
