#include "state_format.h"

#include <gtest/gtest.h>

using namespace torbixd;

namespace {

// Key 1 covers the root; key 7 covers "/a b/c%d" with the blob "xy\n". The checksum is
// the CRC-32 (zlib's) of the three lines before "end".
const std::string kValid = "torbixd-covers 1\n"
                           "cover 1 - /\n"
                           "cover 7 78790a /a%20b/c%25d\n"
                           "end 2 76cd895a\n";

const CoverMap kCovers = {{"/", Cover{1, {}}}, {"/a b/c%d", Cover{7, {'x', 'y', '\n'}}}};

TEST(StateFormat, ReadsAValidFile) {
    const auto parsed = ParseState(kValid);
    ASSERT_TRUE(std::holds_alternative<CoverMap>(parsed)) << std::get<std::string>(parsed);
    EXPECT_EQ(std::get<CoverMap>(parsed), kCovers);
}

TEST(StateFormat, WritesTheSameBytes) {
    EXPECT_EQ(FormatState(kCovers), kValid);
    EXPECT_EQ(FormatState({}), "torbixd-covers 1\nend 0 04e6f87c\n");
}

TEST(StateFormat, RefusesEveryCutOfAValidFile) {
    for (std::size_t nBytes = 0; nBytes < kValid.size(); ++nBytes) {
        const auto parsed = ParseState(std::string_view(kValid).substr(0, nBytes));
        EXPECT_TRUE(std::holds_alternative<std::string>(parsed)) << "cut at " << nBytes;
    }
}

TEST(StateFormat, SaysWhereAndWhy) {
    const auto parsed = ParseState("torbixd-covers 1\ncover 1 - /\nend 2 00000000\n");
    ASSERT_TRUE(std::holds_alternative<std::string>(parsed));
    EXPECT_EQ(std::get<std::string>(parsed),
              "line 3: the end line counts 2 covers, the file holds 1");
}

class DamagedStateTest : public testing::TestWithParam<const char*> {};

TEST_P(DamagedStateTest, IsRefused) {
    EXPECT_TRUE(std::holds_alternative<std::string>(ParseState(GetParam()))) << GetParam();
}

INSTANTIATE_TEST_SUITE_P(
    Damage, DamagedStateTest,
    testing::Values(
        "torbixd-covers 2\nend 0 04e6f87c\n",                           // another version
        "torbixd-covers 1\nend 0 04e6f87d\n",                           // checksum
        "torbixd-covers 1\nend 0 04E6F87C\n",                           // checksum spelt twice
        "torbixd-covers 1\nend 00 04e6f87c\n",                          // count spelt twice
        "torbixd-covers 1\nend 0 04e6f87c\n\n",                         // bytes after the end
        "torbixd-covers 1\nend 0 04e6f87c extra\n",                     // end line fields
        "torbixd-covers 1\n\nend 0 04e6f87c\n",                         // empty line
        "torbixd-covers 1\ncover 1 - /\ncover 2 - /\nend 2 00000000\n", // a folder twice
        "torbixd-covers 1\ncover 1 - /a/\nend 1 00000000\n",            // not canonical
        "torbixd-covers 1\ncover 1 - a\nend 1 00000000\n",              // not below the root
        "torbixd-covers 1\ncover 1 7 /\nend 1 00000000\n",              // odd hex
        "torbixd-covers 1\ncover 1 7A /\nend 1 00000000\n",             // upper-case blob
        "torbixd-covers 1\ncover 01 - /\nend 1 00000000\n",             // leading zero
        "torbixd-covers 1\ncover 4294967296 - /\nend 1 00000000\n",     // number too big
        "torbixd-covers 1\ncover 1 - /a%2\nend 1 00000000\n",           // cut escape
        "torbixd-covers 1\ncover 1 - /a%zz\nend 1 00000000\n",          // bad escape
        "torbixd-covers 1\ncover 1 -\nend 1 00000000\n",                // missing field
        "covers 1\nend 0 04e6f87c\n"));                                 // no header

} // namespace
