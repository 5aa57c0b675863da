/*
 * Pins down the byte layout and buffer handling of TagBlob, whose elements are a two-byte
 * little-endian value length, a tag byte, then the value, so n value bytes take n + 3. Most tests
 * build a blob through Put or AdoptReply and compare its bytes whole, so that order and position
 * count as well as content. AdoptReply is the way in for malformed or duplicate elements, since it
 * takes bytes without checking their form. IsWellFormed and Find are then asked how they treat
 * such input.
 */
#include "tag_blob.h"

#include <gtest/gtest.h>

#include <ostream>
#include <cstdint>
#include <set>
#include <vector>

namespace kirvo {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Takes Length() bytes, not Capacity(), so spare room never enters a comparison. The result is a
// copy and stays usable after a later Put changes the blob. For an empty blob both pointers are
// null and the vector is empty.
Bytes Contents(const TagBlob& blob) {
    return Bytes(blob.Data(), blob.Data() + blob.Length());
}

TEST(TagBlobTest, EmptyBlobOwnsNothing) {
    TagBlob blob;
    EXPECT_FALSE(blob.IsOwned());
    EXPECT_EQ(blob.Data(), nullptr);
    EXPECT_EQ(blob.Capacity(), 0);
    EXPECT_EQ(blob.Length(), 0);
    EXPECT_EQ(blob.Cursor(), 0);
    EXPECT_TRUE(blob.IsWellFormed());
    EXPECT_FALSE(blob.Find(0x10));
}

// Success must leave a non-null buffer even for a request of zero, which is why the capacity
// becomes 1 while the length stays 0.
TEST(TagBlobTest, ReserveZeroOnEmptyAllocatesOneOwnedByte) {
    TagBlob blob;
    ASSERT_TRUE(blob.Reserve(0));
    EXPECT_TRUE(blob.IsOwned());
    EXPECT_NE(blob.Data(), nullptr);
    EXPECT_EQ(blob.Capacity(), 1);
    EXPECT_EQ(blob.Length(), 0);
}

TEST(TagBlobTest, ClearOnEmptyAllocatesOneOwnedByte) {
    TagBlob blob;
    ASSERT_TRUE(blob.Clear());
    EXPECT_TRUE(blob.IsOwned());
    EXPECT_EQ(blob.Capacity(), 1);
}

// Capacity follows the need with no rounding up: 3 + 2 = 5, then 5 + 3 + 3 = 11.
TEST(TagBlobTest, GrowthIsByExactSize) {
    TagBlob blob;
    ASSERT_TRUE(blob.Put(0x19, "ab", 2));
    EXPECT_EQ(blob.Capacity(), 5);
    ASSERT_TRUE(blob.Put(0x15, "xyz", 3));
    EXPECT_EQ(blob.Capacity(), 11);
    EXPECT_EQ(Contents(blob), (Bytes{0x02, 0x00, 0x19, 'a', 'b', 0x03, 0x00, 0x15, 'x', 'y', 'z'}));
}

TEST(TagBlobTest, OneElementConstructionHoldsExactlyThatElement) {
    std::uint8_t record[36] = {0x01};
    // A nonzero byte deep in the value shows that the copy goes past the first zeros. It lands at
    // offset 3 + 32 = 35 of the blob.
    record[32] = 0xFE;
    TagBlob blob(0x10, record, 36);
    EXPECT_TRUE(blob.IsOwned());
    EXPECT_EQ(blob.Capacity(), 39);
    ASSERT_EQ(blob.Length(), 39);
    const Bytes expected = {0x24, 0x00, 0x10, 0x01, 0, 0, 0, 0, 0, 0,    0, 0, 0,
                            0,    0,    0,    0,    0, 0, 0, 0, 0, 0,    0, 0, 0,
                            0,    0,    0,    0,    0, 0, 0, 0, 0, 0xFE, 0, 0, 0};
    EXPECT_EQ(Contents(blob), expected);
}

TEST(TagBlobTest, PutOf36BytesOnEmptyYields39Bytes) {
    Bytes value(36);
    for (std::size_t i = 0; i < value.size(); ++i) {
        // Each byte differs from the others, 0xA0 up to 0xC3, so a shifted or repeated copy cannot
        // compare equal.
        value[i] = static_cast<std::uint8_t>(0xA0 + i);
    }
    TagBlob blob;
    ASSERT_TRUE(blob.Put(0x17, value.data(), 36));
    const Bytes contents = Contents(blob);
    ASSERT_EQ(contents.size(), 39u);
    EXPECT_EQ(contents[0], 0x24);
    EXPECT_EQ(contents[1], 0x00);
    EXPECT_EQ(contents[2], 0x17);
    EXPECT_EQ(Bytes(contents.begin() + 3, contents.end()), value);
}

TEST(TagBlobTest, PutWithSameLengthOverwritesInPlace) {
    TagBlob blob;
    ASSERT_TRUE(blob.Put(0x01, "AA", 2));
    ASSERT_TRUE(blob.Put(0x02, "BB", 2));
    ASSERT_TRUE(blob.Put(0x03, "CC", 2));
    // The new value fits the old one exactly, so the element keeps its place between its
    // neighbours.
    ASSERT_TRUE(blob.Put(0x02, "xy", 2));
    EXPECT_EQ(Contents(blob),
              (Bytes{0x02, 0, 0x01, 'A', 'A', 0x02, 0, 0x02, 'x', 'y', 0x02, 0, 0x03, 'C', 'C'}));
}

TEST(TagBlobTest, PutWithOtherLengthRemovesAndAppends) {
    TagBlob blob;
    ASSERT_TRUE(blob.Put(0x01, "AA", 2));
    ASSERT_TRUE(blob.Put(0x02, "BB", 2));
    ASSERT_TRUE(blob.Put(0x03, "CC", 2));
    // One byte instead of two: the old element goes, the later ones move down and the new one is
    // put last, giving 15 - 5 + 4 = 14 bytes.
    ASSERT_TRUE(blob.Put(0x01, "z", 1));
    EXPECT_EQ(Contents(blob),
              (Bytes{0x02, 0, 0x02, 'B', 'B', 0x02, 0, 0x03, 'C', 'C', 0x01, 0, 0x01, 'z'}));
}

TEST(TagBlobTest, OnlyTheFirstOfTwoEqualTagsIsReplacedOrRemoved) {
    TagBlob blob;
    ASSERT_TRUE(blob.Put(0x05, "1", 1));
    ASSERT_TRUE(blob.Put(0x06, "2", 1));
    // A second 0x05 can only come from outside; build it by adopting bytes.
    const Bytes twice = {0x01, 0, 0x05, '1', 0x01, 0, 0x06, '2', 0x01, 0, 0x05, '3'};
    // Adopting replaces what the two Puts above stored; nothing of them is kept.
    ASSERT_TRUE(blob.AdoptReply(twice.data(), static_cast<std::uint32_t>(twice.size())));
    ASSERT_TRUE(blob.Put(0x05, "x", 1));
    EXPECT_EQ(Contents(blob), (Bytes{0x01, 0, 0x05, 'x', 0x01, 0, 0x06, '2', 0x01, 0, 0x05, '3'}));
    // The first 0x05 is removed for its different length and the new one goes to the end, so the
    // untouched '3' is now the first match. Find below therefore returns '3', not the value just
    // put.
    ASSERT_TRUE(blob.Put(0x05, "yy", 2));
    EXPECT_EQ(Contents(blob),
              (Bytes{0x01, 0, 0x06, '2', 0x01, 0, 0x05, '3', 0x02, 0, 0x05, 'y', 'y'}));
    const auto found = blob.Find(0x05);
    ASSERT_TRUE(found);
    EXPECT_EQ(Bytes(found->begin(), found->end()), Bytes{'3'});
}

TEST(TagBlobTest, RemovedElementLeavesNoBytesBehindTheMessage) {
    TagBlob blob;
    ASSERT_TRUE(blob.Put(0x11, "secret", 6));
    ASSERT_TRUE(blob.Put(0x19, "b", 1));
    // An empty value still leaves an element: 13 - 9 + 3 = 7 bytes, the last three being the bare
    // header of 0x11.
    ASSERT_TRUE(blob.Put(0x11, nullptr, 0));
    ASSERT_EQ(blob.Length(), 7);
    ASSERT_EQ(blob.Capacity(), 13);
    // The buffer does not shrink, so offsets 7 to 12 held old bytes and must have been zeroed.
    for (std::int32_t i = blob.Length(); i < blob.Capacity(); ++i) {
        EXPECT_EQ(blob.Data()[i], 0) << "at " << i;
    }
}

TEST(TagBlobTest, FirstMatchRunningPastTheEndIsLeftAndNewElementAppended) {
    TagBlob blob;
    // The header claims 9 value bytes but only 2 follow.
    const Bytes broken = {0x09, 0, 0x07, 'a', 'b'};
    ASSERT_TRUE(blob.AdoptReply(broken.data(), static_cast<std::uint32_t>(broken.size())));
    EXPECT_FALSE(blob.Find(0x07));
    ASSERT_TRUE(blob.Put(0x07, "c", 1));
    EXPECT_EQ(Contents(blob), (Bytes{0x09, 0, 0x07, 'a', 'b', 0x01, 0, 0x07, 'c'}));
}

TEST(TagBlobTest, BareHeaderForEmptyValue) {
    TagBlob blob;
    ASSERT_TRUE(blob.Put(0x19, nullptr, 0));
    EXPECT_EQ(Contents(blob), (Bytes{0x00, 0x00, 0x19}));
}

TEST(TagBlobTest, ValueThatCannotBeAnElementIsRefusedAndChangesNothing) {
    TagBlob blob;
    ASSERT_TRUE(blob.Put(0x19, "ab", 2));
    const Bytes big(65536, 0x5A);
    // The length field has 16 bits, so 65535 is the largest value; 65536 would be written as 0.
    EXPECT_FALSE(blob.Put(0x11, big.data(), 65536));
    EXPECT_FALSE(blob.Put(0x19, big.data(), 70000));
    EXPECT_FALSE(blob.Put(0x19, nullptr, 1));
    EXPECT_FALSE(blob.Put(0x19, big.data(), -1));
    EXPECT_EQ(Contents(blob), (Bytes{0x02, 0x00, 0x19, 'a', 'b'}));

    ASSERT_TRUE(blob.Put(0x11, big.data(), 65535));
    EXPECT_EQ(blob.Length(), 5 + 65538);
    EXPECT_TRUE(blob.IsWellFormed());
    // The first element takes offsets 0 to 4, so these two bytes are the second one's length
    // field.
    EXPECT_EQ(blob.Data()[5], 0xFF);
    EXPECT_EQ(blob.Data()[6], 0xFF);
}

TEST(TagBlobTest, AdoptReplySetsLengthCapacityAndCursor) {
    TagBlob blob;
    ASSERT_TRUE(blob.Put(0x19, "abc", 3));
    blob.ListTags();
    // ListTags walks to the end and leaves the cursor there, 3 + 3 = 6; adopting must set it back
    // to 0.
    EXPECT_EQ(blob.Cursor(), 6);
    const std::uint8_t reply[] = {0x01, 0x00, 0x13, 0x00};
    ASSERT_TRUE(blob.AdoptReply(reply, 4));
    EXPECT_TRUE(blob.IsOwned());
    EXPECT_EQ(blob.Length(), 4);
    EXPECT_EQ(blob.Capacity(), 4);
    EXPECT_EQ(blob.Cursor(), 0);
    // The blob holds its own copy, so the caller's array may go away afterwards.
    EXPECT_NE(blob.Data(), reply);
    EXPECT_EQ(Contents(blob), (Bytes{0x01, 0x00, 0x13, 0x00}));
}

TEST(TagBlobTest, ReleaseLeavesAnEmptyBlob) {
    TagBlob blob;
    ASSERT_TRUE(blob.Put(0x19, "abc", 3));
    blob.Release();
    EXPECT_FALSE(blob.IsOwned());
    EXPECT_EQ(blob.Data(), nullptr);
    EXPECT_EQ(blob.Length(), 0);
    EXPECT_TRUE(blob.IsWellFormed());
}

struct FormCase {
    const char* pszName;
    Bytes bytes;
    bool bWellFormed;
};

// Test names show the case's name, not its bytes.
void PrintTo(const FormCase& c, std::ostream* pOut) {
    *pOut << c.pszName;
}

class WellFormedTest : public testing::TestWithParam<FormCase> {};

TEST_P(WellFormedTest, WalkStopsExactlyAtTheEnd) {
    TagBlob blob;
    const Bytes& bytes = GetParam().bytes;
    // The "empty" case adopts zero bytes, which must succeed too.
    ASSERT_TRUE(blob.AdoptReply(bytes.data(), static_cast<std::uint32_t>(bytes.size())));
    EXPECT_EQ(blob.IsWellFormed(), GetParam().bWellFormed);
}

// The case names become part of the test names, so they must be unique and use only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Messages, WellFormedTest,
    testing::Values(FormCase{"empty", {}, true}, FormCase{"one_byte", {0x00}, false},
                    FormCase{"two_bytes", {0x00, 0x00}, false},
                    FormCase{"bare_header", {0x00, 0x00, 0x13}, true},
                    FormCase{"key_added", {0x01, 0x00, 0x13, 0x00}, true},
                    FormCase{"claims_three_has_two", {0x03, 0x00, 0x13, 0xAA, 0xBB}, false},
                    FormCase{"two_stray_bytes_after", {0x00, 0x00, 0x13, 0x00, 0x00}, false},
                    FormCase{"max_length_claim", {0xFF, 0xFF, 0x19, 0x00}, false}),
    [](const auto& paramInfo) { return std::string(paramInfo.param.pszName); });

// Every proper prefix of a valid message that does not end on an element boundary is
// refused, and nothing reads past it (the sanitizers watch).
TEST(TagBlobTest, EveryCutOfAValidMessage) {
    // The first element claims 0x24 = 36 value bytes; 32 zeros come from the resize and the last 4
    // open the next array, so it ends at 39.
    Bytes message = {0x24, 0x00, 0x16};
    message.resize(3 + 32, 0x00);
    const Bytes rest = {0xFF, 0,   0, 0,   0x00, 0x00, 0x19, 0x04, 0x00,
                        0x15, '/', 0, 'a', 0,    0x01, 0x00, 0x26, 0x07};
    message.insert(message.end(), rest.begin(), rest.end());
    ASSERT_EQ(message.size(), 53u);
    // Ends of the elements: 39, then 39 + 3 = 42, 42 + 7 = 49 and 49 + 4 = 53. Zero counts because
    // an empty message is well formed.
    const std::set<std::size_t> boundaries = {0, 39, 42, 49, 53};
    for (std::size_t n = 0; n <= message.size(); ++n) {
        // A heap copy of exactly n bytes, so that a read past it is caught.
        TagBlob blob;
        ASSERT_TRUE(blob.AdoptReply(message.data(), static_cast<std::uint32_t>(n)));
        EXPECT_EQ(blob.IsWellFormed(), boundaries.count(n) == 1) << "cut at " << n;
        // Tag 0x26 is the last element. A cut at 52 keeps its whole header but not its one value
        // byte, and Find must still return nothing.
        const auto info = blob.Find(0x26);
        EXPECT_EQ(info.has_value(), n == message.size()) << "cut at " << n;
    }
}

} // namespace
} // namespace kirvo
