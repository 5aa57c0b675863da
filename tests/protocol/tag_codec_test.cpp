/*
 * Pins down the message format byte by byte: an element is a two-byte length, low byte first, then
 * a one-byte tag, then the value. The tests build messages with the Append calls and read them
 * back in two ways, with FindValue and LocateFirst on the raw bytes and with ParseMessage and
 * FindFirst on a parsed list. Others feed in hand-written bytes to see how wrong lengths are met.
 */
#include "protocol/tag_codec.h"

#include <gtest/gtest.h>

#include <vector>

namespace kirvo::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(TagCodecTest, AppendsElementsAsLengthTagValue) {
    Bytes message;
    EXPECT_TRUE(AppendElement(message, 0x15, Bytes{'a', 0}));
    AppendU8(message, 0x26, 2);
    AppendU16(message, 0x20, 0x0102);
    AppendU32(message, 0x1F, 0x01020304);
    EXPECT_TRUE(AppendElement(message, 0x14));
    EXPECT_EQ(message,
              (Bytes{0x02, 0x00, 0x15, 'a',  0x00, 0x01, 0x00, 0x26, 0x02, 0x02, 0x00, 0x20,
                     0x02, 0x01, 0x04, 0x00, 0x1F, 0x04, 0x03, 0x02, 0x01, 0x00, 0x00, 0x14}));
}

TEST(TagCodecTest, RefusesAValueTooLongForAnElement) {
    Bytes message{0x00, 0x00, 0x14};
    EXPECT_FALSE(AppendElement(message, 0x11, Bytes(0x10000)));
    EXPECT_EQ(message, (Bytes{0x00, 0x00, 0x14}));
}

TEST(TagCodecTest, RecordRoundTrips) {
    KeyHashRecord record{};
    record.nNumber = 7;
    record.nKind = KeyKindNormal;
    Bytes message;
    AppendRecord(message, ZYNTag_KeyHash, record);
    // Three bytes of length and tag come before the 36-byte record, so the kind, at record offset
    // 32, is found at message offset 35.
    ASSERT_EQ(message.size(), 3u + 36u);
    EXPECT_EQ(message[3], 7);
    EXPECT_EQ(message[3 + 32], 0xFE);
    const auto value = FindValue(message, ZYNTag_KeyHash);
    ASSERT_TRUE(value);
    const auto back = GetRecord(*value);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->nNumber, 7u);
    EXPECT_EQ(back->nKind, KeyKindNormal);
    EXPECT_FALSE(GetRecord(value->first(35)));
}

TEST(TagCodecTest, TypedGettersWantTheExactLength) {
    const Bytes three{1, 2, 3};
    EXPECT_EQ(GetU8(std::span(three).first(1)), 1);
    EXPECT_FALSE(GetU8(three));
    EXPECT_EQ(GetU16(std::span(three).first(2)), 0x0201);
    EXPECT_FALSE(GetU16(three));
    EXPECT_FALSE(GetU32(three));
    EXPECT_TRUE(GetBytes(three, 3));
    EXPECT_FALSE(GetBytes(three, 2));
}

// The first element with the tag is the one that counts, and a walk stops where a value
// runs past the end: the two readers, the library's and torbixd's, agree on both.
TEST(TagCodecTest, FindsTheFirstElementAndStopsAtABrokenOne) {
    const Bytes twice{0x01, 0x00, 0x26, 0x00, 0x01, 0x00, 0x26, 0x01};
    const auto value = FindValue(twice, 0x26);
    ASSERT_TRUE(value);
    EXPECT_EQ(value->data(), twice.data() + 3);
    EXPECT_EQ(value->size(), 1u);
    const auto elements = ParseMessage(twice);
    ASSERT_TRUE(elements);
    ASSERT_EQ(elements->size(), 2u);
    EXPECT_EQ(FindFirst(*elements, 0x26), &(*elements)[0]);
    EXPECT_EQ(FindFirst(*elements, 0x15), nullptr);

    // The second element claims 9 value bytes and has one. A search for 0x14 ends before reaching
    // it and succeeds, while ParseMessage reads to the end and gives nothing at all.
    const Bytes broken{0x01, 0x00, 0x14, 0x00, 0x09, 0x00, 0x26, 0x01};
    EXPECT_TRUE(FindValue(broken, 0x14));
    EXPECT_FALSE(FindValue(broken, 0x26));
    EXPECT_FALSE(ParseMessage(broken));
    // LocateFirst still reports the broken element, at offset 4 after a three-byte header and one
    // value byte, and leaves it to the caller to look at bFits.
    const auto located = LocateFirst(broken.data(), 8, 0x26);
    ASSERT_TRUE(located);
    EXPECT_EQ(located->nOffset, 4);
    EXPECT_FALSE(located->header.bFits);
}

TEST(TagCodecTest, ParseRefusesLeftoverBytes) {
    EXPECT_TRUE(ParseMessage(Bytes{}));
    EXPECT_FALSE(ParseMessage(Bytes{0x00, 0x00, 0x14, 0x00}));
    EXPECT_FALSE(ParseMessage(Bytes{0x00, 0x00, 0x14, 0x00, 0x00}));
}

} // namespace
} // namespace kirvo::test
