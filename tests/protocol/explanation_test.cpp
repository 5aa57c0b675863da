/*
 * Pins the byte layout of an encoded explanation and which bytes the decoder turns away. kFull and
 * Full() hold the same answer as bytes and as a struct, so a change to one needs the same change
 * in the other. Encoding is compared whole and decoding field by field, and two further tests
 * alter a copy to reach the second flag bit and the refusals.
 */
#include "protocol/explanation.h"

#include <gtest/gtest.h>

namespace kirvo::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Each text is a two-byte length, low byte first, then its characters without a terminator. Tests
// below index into this by position, so a field added or resized early on shifts their offsets.
const Bytes kFull = {0x32, 0x00, 0x00, 0x00,      // last refusal: 50
                     0x03, 0x00, 'n',  'o',  '!', // its sentence
                     0x02, 0x00, '/',  'a',       // its folder
                     0x01,                        // the folder asked about is served
                     0x07, 0x00, 'f',  's',  'c', 'r', 'y', 'p', 't', // back end
                     0x01,                                            // encrypts
                     0x01, 0x00, 'X',                                 // cipher
                     0x02,                                            // key 1 being removed
                     0x01, 0x00,                                      // one holder
                     0x2A, 0x01, 0x00, 0x00,                          // pid 298
                     0x03, 0x00, 'c',  'a',  't',                     // command
                     0x04, 0x00, '/',  'a',  '/', 'f'};               // path

Explanation Full() {
    Explanation explanation;
    explanation.nLastRefusal = 50;
    explanation.sLastWhy = "no!";
    explanation.sLastFolder = "/a";
    explanation.volume = VolumeService{"fscrypt", true, "X"};
    explanation.key1 = KeyState::BeingRemoved;
    explanation.holders = {{298, "cat", "/a/f"}};
    return explanation;
}

TEST(ExplanationTest, EncodesTheAnswerLittleEndian) {
    EXPECT_EQ(EncodeExplanation(Full()), kFull);
    // Without a volume its back end, encrypts byte and cipher are left out: 4 bytes of refusal, 2
    // for each empty text, 1 for the volume, 1 for the key and 2 for the holder count make 12.
    EXPECT_EQ(EncodeExplanation(Explanation{}),
              (Bytes{0, 0, 0, 0, 0, 0, 0, 0, /* no volume */ 0, /* key */ 0, 0, 0}));
}

TEST(ExplanationTest, DecodesWhatItEncodes) {
    const auto decoded = DecodeExplanation(kFull);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->nLastRefusal, 50u);
    EXPECT_EQ(decoded->sLastWhy, "no!");
    EXPECT_EQ(decoded->sLastFolder, "/a");
    ASSERT_TRUE(decoded->volume);
    EXPECT_EQ(decoded->volume->sBackend, "fscrypt");
    EXPECT_TRUE(decoded->volume->bEncrypts);
    EXPECT_EQ(decoded->volume->sCipher, "X");
    EXPECT_EQ(decoded->key1, KeyState::BeingRemoved);
    ASSERT_EQ(decoded->holders.size(), 1u);
    EXPECT_EQ(decoded->holders[0].nPid, 298u);
    EXPECT_EQ(decoded->holders[0].sCommand, "cat");
    EXPECT_EQ(decoded->holders[0].sPath, "/a/f");
}

TEST(ExplanationTest, AVolumeThatWritesAnewIsTheSecondBitOfItsEncryptsByte) {
    Explanation explanation = Full();
    explanation.volume->bWritesAnew = true;
    const Bytes bytes = EncodeExplanation(explanation);
    Bytes expected = kFull;
    // Refusal 4, sentence 2 + 3, folder 2 + 2, served byte 1, back end 2 + 7: offset 23.
    const std::size_t nFlags = 4 + 2 + 3 + 2 + 2 + 1 + 2 + 7;
    ASSERT_EQ(expected.at(nFlags), 1);
    expected[nFlags] = 3;
    EXPECT_EQ(bytes, expected);
    const auto decoded = DecodeExplanation(bytes);
    ASSERT_TRUE(decoded && decoded->volume);
    EXPECT_TRUE(decoded->volume->bEncrypts);
    EXPECT_TRUE(decoded->volume->bWritesAnew);
}

TEST(ExplanationTest, RefusesAnAnswerCutShortRunOnOrOutOfRange) {
    for (std::size_t nCut = 0; nCut < kFull.size(); ++nCut) {
        EXPECT_FALSE(DecodeExplanation(std::span(kFull).first(nCut))) << nCut;
    }
    Bytes longer = kFull;
    longer.push_back(0);
    EXPECT_FALSE(DecodeExplanation(longer));
    // One past what each byte may hold: 2 in the served byte, 4 (a third bit) in the encrypts
    // byte, 3 in the key state, where BeingRemoved is 2.
    for (const auto& [nAt, nValue] : {std::pair{13, 2}, std::pair{23, 4}, std::pair{27, 3}}) {
        Bytes bad = kFull;
        bad[static_cast<std::size_t>(nAt)] = static_cast<std::uint8_t>(nValue);
        EXPECT_FALSE(DecodeExplanation(bad)) << nAt;
    }
}

TEST(ExplanationTest, CutsATextTooLongAtItsLimit) {
    Explanation explanation;
    // 65537 characters do not fit the two-byte length; a length that wrapped round would read back
    // as 1, not 65535.
    explanation.sLastWhy = std::string(0x10001, 'x');
    const auto decoded = DecodeExplanation(EncodeExplanation(explanation));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->sLastWhy.size(), 0xFFFFu);
}

} // namespace
} // namespace kirvo::test
