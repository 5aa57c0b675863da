/*
 * Computes a CRC-32 bit by bit, without a lookup table.
 */
#include "crc32.h"

namespace torbixd {

std::uint32_t Crc32(std::string_view svBytes) {
    std::uint32_t nCrc = 0xFFFFFFFFu;
    for (const char c : svBytes) {
        nCrc ^= static_cast<unsigned char>(c);
        for (int nBit = 0; nBit < 8; ++nBit) {
            // 0u minus the low bit is a mask of all ones or all zeros, so the polynomial goes in
            // just when that bit was set.
            nCrc = (nCrc >> 1) ^ (0xEDB88320u & (0u - (nCrc & 1u)));
        }
    }
    return ~nCrc;
}

} // namespace torbixd
