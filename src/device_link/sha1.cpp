/*
 * Computes a SHA-1 digest of a byte string held wholly in memory. Sha1 feeds full 64-byte blocks
 * to Sha1Block, which folds each into the five-word state, then pads the tail and writes the state
 * out as bytes.
 */
#include "sha1.h"

#include <bit>

namespace kirvo::platform {

namespace {

void Sha1Block(std::array<std::uint32_t, 5>& state, const std::uint8_t* pBlock) {
    std::array<std::uint32_t, 80> words{};
    for (std::size_t i = 0; i < 16; ++i) {
        // Words are assembled high byte first by shifts, so the result does not depend on the
        // host's byte order.
        words[i] = (std::uint32_t{pBlock[4 * i]} << 24) | (std::uint32_t{pBlock[4 * i + 1]} << 16) |
                   (std::uint32_t{pBlock[4 * i + 2]} << 8) | std::uint32_t{pBlock[4 * i + 3]};
    }
    for (std::size_t i = 16; i < 80; ++i) {
        words[i] = std::rotl(words[i - 3] ^ words[i - 8] ^ words[i - 14] ^ words[i - 16], 1);
    }
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
    for (std::size_t i = 0; i < 80; ++i) {
        std::uint32_t f = 0;
        std::uint32_t k = 0;
        if (i < 20) {
            f = (b & c) | (~b & d), k = 0x5A827999u;
        } else if (i < 40) {
            f = b ^ c ^ d, k = 0x6ED9EBA1u;
        } else if (i < 60) {
            f = (b & c) | (b & d) | (c & d), k = 0x8F1BBCDCu;
        } else {
            f = b ^ c ^ d, k = 0xCA62C1D6u;
        }
        const std::uint32_t nNext = std::rotl(a, 5) + f + e + k + words[i];
        e = d, d = c, c = std::rotl(b, 30), b = a, a = nNext;
    }
    // Adding to the old state, rather than replacing it, chains each block to those before it;
    // blocks must therefore come in order.
    state[0] += a, state[1] += b, state[2] += c, state[3] += d, state[4] += e;
}

} // namespace

std::array<std::uint8_t, 20> Sha1(std::string_view svData) {
    std::array<std::uint32_t, 5> state{0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u,
                                       0xC3D2E1F0u};
    std::array<std::uint8_t, 64> block{};
    // Taken as a remainder, the tail is seen to fit in a block, with room for the marker.
    const std::size_t nTail = svData.size() % block.size();
    const std::size_t nFull = svData.size() - nTail;
    for (std::size_t nAt = 0; nAt < nFull; nAt += block.size()) {
        for (std::size_t i = 0; i < block.size(); ++i) {
            block[i] = static_cast<std::uint8_t>(svData[nAt + i]);
        }
        Sha1Block(state, block.data());
    }
    // The tail, the 0x80 marker and the length in bits, in one block or two.
    block.fill(0);
    for (std::size_t i = 0; i < nTail; ++i) {
        block[i] = static_cast<std::uint8_t>(svData[nFull + i]);
    }
    block[nTail] = 0x80;
    // The length needs bytes 56 to 63. A 55-byte tail puts the marker at 55 and still fits; a
    // 56-byte tail puts it at 56, so the length moves to a second block.
    if (nTail >= 56) {
        Sha1Block(state, block.data());
        block.fill(0);
    }
    const std::uint64_t nBits = static_cast<std::uint64_t>(svData.size()) * 8;
    for (std::size_t i = 0; i < 8; ++i) {
        // Stored high byte first: a 3-byte input has 24 bits, so block[63] is 24 and the other
        // seven are 0.
        block[63 - i] = static_cast<std::uint8_t>(nBits >> (8 * i));
    }
    Sha1Block(state, block.data());

    std::array<std::uint8_t, 20> digest{};
    for (std::size_t i = 0; i < 20; ++i) {
        // Byte 5, for example, is state[1] shifted right by 16, its second-highest byte.
        digest[i] = static_cast<std::uint8_t>(state[i / 4] >> (24 - 8 * (i % 4)));
    }
    return digest;
}

} // namespace kirvo::platform
