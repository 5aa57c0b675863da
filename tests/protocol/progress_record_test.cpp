/*
 * Checks the byte form of a list of running conversions: a 32-bit count, then for each one a fixed
 * part followed by its path. One test pins the encoder's exact bytes, and the others feed encoded
 * lists, whole or cut, to the decoder.
 */
#include "protocol/progress_record.h"

#include <gtest/gtest.h>

namespace kirvo::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(ProgressRecordTest, EncodesTheAnswerLittleEndian) {
    const ConversionProgress running[] = {
        {ConversionOperation::Uncover, 1, "/v/a", 2, 3, 0x0102, 0x010203040506}};
    EXPECT_EQ(EncodeConversionProgress(running),
              (Bytes{0x01, 0x00, 0x00, 0x00,                         // count
                     0x02, 0x01, 0x04, 0x00,                         // uncover, copying, path
                     0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, // entries done
                     0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, // entries in all
                     0x02, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, // bytes done
                     0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 0x00, 0x00, // bytes in all
                     '/',  'v',  '/',  'a'}));
}

// A path of 65536 characters does not fit the 16-bit length, so its record is dropped whole; a
// shortened path would name another folder. The count has to leave it out too, and "/" moves up to
// index 1.
TEST(ProgressRecordTest, DecodesWhatItEncodesAndLeavesOutPathsTooLong) {
    const ConversionProgress running[] = {
        {ConversionOperation::Cover, 0, "/srv/data", 1, 10, 100, 1000},
        {ConversionOperation::Uncover, 3, std::string(0x10000, 'x'), 0, 0, 0, 0},
        {ConversionOperation::Uncover, 4, "/", 5, 5, 50, 50}};
    const auto decoded = DecodeConversionProgress(EncodeConversionProgress(running));
    ASSERT_TRUE(decoded);
    ASSERT_EQ(decoded->size(), 2u);
    EXPECT_EQ((*decoded)[0].sFolder, "/srv/data");
    EXPECT_EQ((*decoded)[0].operation, ConversionOperation::Cover);
    EXPECT_EQ((*decoded)[0].nBytesTotal, 1000u);
    EXPECT_EQ((*decoded)[1].sFolder, "/");
    EXPECT_EQ((*decoded)[1].nPhase, 4);
    EXPECT_EQ((*decoded)[1].nEntriesDone, 5u);
}

TEST(ProgressRecordTest, RefusesAnAnswerCutShort) {
    const ConversionProgress running[] = {
        {ConversionOperation::Cover, 0, "/srv/data", 1, 10, 100, 1000}};
    const Bytes whole = EncodeConversionProgress(running);
    EXPECT_FALSE(DecodeConversionProgress(Bytes{0x00, 0x00, 0x00}));
    EXPECT_TRUE(DecodeConversionProgress(Bytes{0x00, 0x00, 0x00, 0x00}));
    // The fixed part takes 4 + 4 * 8 = 36 bytes after the 4 of the count. A cut at 4 leaves a
    // count of 1 with no record, 39 ends one byte before the path, and the last loses only the
    // path's final letter.
    for (const std::size_t nCut : {std::size_t{4}, std::size_t{39}, whole.size() - 1}) {
        EXPECT_FALSE(DecodeConversionProgress(std::span(whole).first(nCut))) << nCut;
    }
}

} // namespace
} // namespace kirvo::test
