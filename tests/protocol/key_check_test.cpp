/*
 * Pins the fixed ten bytes of a key check: one for the held state, one for the match, then the
 * covered and opened counts, four bytes each, low byte first. Decoding has to refuse other lengths
 * and values that cannot be.
 */
#include "protocol/key_check.h"

#include <gtest/gtest.h>

namespace kirvo::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(KeyCheckTest, EncodesAndDecodesTheTenBytes) {
    // The four bytes of 0x01020304 all differ, so a wrong byte order shows.
    const KeyCheck check{HeldKey::TakenBack, KeyMatch::Other, 0x01020304, 3};
    const Bytes bytes = {0x03, 0x02, 0x04, 0x03, 0x02, 0x01, 0x03, 0x00, 0x00, 0x00};
    EXPECT_EQ(EncodeKeyCheck(check), bytes);
    const auto decoded = DecodeKeyCheck(bytes);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->held, HeldKey::TakenBack);
    EXPECT_EQ(decoded->match, KeyMatch::Other);
    EXPECT_EQ(decoded->nCovers, 0x01020304u);
    EXPECT_EQ(decoded->nOpened, 3u);
    EXPECT_EQ(EncodeKeyCheck(KeyCheck{}), Bytes(10, 0));
}

TEST(KeyCheckTest, RefusesAnAnswerOfAnotherLengthOrOutOfRange) {
    // Both counts are 2, so a 3 in byte 6, the low byte of the opened count, claims three opened
    // of two.
    const Bytes good = EncodeKeyCheck({HeldKey::Loaded, KeyMatch::Same, 2, 2});
    for (std::size_t nCut = 0; nCut < good.size(); ++nCut) {
        EXPECT_FALSE(DecodeKeyCheck(std::span(good).first(nCut))) << nCut;
    }
    Bytes longer = good;
    longer.push_back(0);
    EXPECT_FALSE(DecodeKeyCheck(longer));
    // A state or match past the last, and more folders opened than there are.
    for (const auto& [nAt, nValue] : {std::pair{0, 4}, std::pair{1, 3}, std::pair{6, 3}}) {
        Bytes bad = good;
        bad[static_cast<std::size_t>(nAt)] = static_cast<std::uint8_t>(nValue);
        EXPECT_FALSE(DecodeKeyCheck(bad)) << nAt;
    }
}

} // namespace
} // namespace kirvo::test
