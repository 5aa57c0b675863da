/*
 * Pins down the text forms of the covers, both the snapshot and the change log, byte for byte.
 * Whatever the writer produces must read back, and another spelling of the same content must be
 * refused, so that one state has one text. The expected texts carry their checksums as literals,
 * so reader and writer are each held to fixed bytes and not merely to each other. The change log
 * is looser in one point: a last record cut short is left out, while damage elsewhere refuses the
 * whole text.
 */
#include "state/state_format.h"

#include <gtest/gtest.h>

using namespace torbixd;

namespace {

// Key 1 covers the root; key 7 covers "/a b/c%d" with the blob "xy\n". The checksum is
// the CRC-32 (zlib's) of the three lines before "end".
const std::string kValid = "torbixd-covers 1\n"
                           "cover 1 - /\n"
                           "cover 7 78790a /a%20b/c%25d\n"
                           "end 2 76cd895a\n";

// The same state as kValid in memory: "-" stands for an empty blob, 78790a for the bytes x, y and
// newline, %20 for a space and %25 for a percent sign. A space in a path has to be escaped because
// spaces separate the fields.
const CoverMap kCovers = {{"/", Cover{1, {}}}, {"/a b/c%d", Cover{7, {'x', 'y', '\n'}}}};

TEST(StateFormat, ReadsAValidFile) {
    const auto parsed = ParseState(kValid);
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(*parsed, kCovers);
}

// An empty state still has its header and end line, with the count 0 and the checksum of the
// header line alone.
TEST(StateFormat, WritesTheSameBytes) {
    EXPECT_EQ(FormatState(kCovers), kValid);
    EXPECT_EQ(FormatState({}), "torbixd-covers 1\nend 0 04e6f87c\n");
}

// Runs from the empty text up to the one lacking only its final newline, so even a complete end
// line is refused without that newline.
TEST(StateFormat, RefusesEveryCutOfAValidFile) {
    for (std::size_t nBytes = 0; nBytes < kValid.size(); ++nBytes) {
        const auto parsed = ParseState(std::string_view(kValid).substr(0, nBytes));
        EXPECT_FALSE(parsed) << "cut at " << nBytes;
    }
}

// Lines are counted from 1 with the header as the first, which makes the end line number 3 here.
// The whole message is compared, so a change of its wording must be made here too.
TEST(StateFormat, SaysWhereAndWhy) {
    const auto parsed = ParseState("torbixd-covers 1\ncover 1 - /\nend 2 00000000\n");
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error(), "line 3: the end line counts 2 covers, the file holds 1");
}

class DamagedStateTest : public testing::TestWithParam<const char*> {};

// Asks only for a refusal, whatever the reason; NonCanonicalStateTest compares the reasons as
// well.
TEST_P(DamagedStateTest, IsRefused) {
    EXPECT_FALSE(ParseState(GetParam())) << GetParam();
}

// 4294967296 is 2 to the power of 32, one more than 32 bits can hold. The wrong checksum 04e6f87d
// differs from the right one in its last digit only.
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

// Files the writer never writes, each with its checksum right: only the one spelling of
// a state is read.
struct SpellingCase {
    // Becomes the last part of the test's name, so it must be unique and made of letters and
    // digits.
    const char* pszName;
    const char* pszText;
    // The exact message expected, with the line at fault.
    const char* pszWhy;
};

class NonCanonicalStateTest : public testing::TestWithParam<SpellingCase> {};

TEST_P(NonCanonicalStateTest, IsRefused) {
    const auto parsed = ParseState(GetParam().pszText);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error(), GetParam().pszWhy);
}

INSTANTIATE_TEST_SUITE_P(
    Spellings, NonCanonicalStateTest,
    testing::Values(
        SpellingCase{"Unsorted", "torbixd-covers 1\ncover 1 - /b\ncover 1 - /a\nend 2 07b83c76\n",
                     "line 3: a cover out of order"},
        SpellingCase{"EscapedSlash", "torbixd-covers 1\ncover 1 - /a%2Fb\nend 1 c097e7a5\n",
                     "line 2: a damaged cover line"},
        SpellingCase{"EscapedLetter", "torbixd-covers 1\ncover 1 - /%61\nend 1 b25516c9\n",
                     "line 2: a damaged cover line"},
        SpellingCase{"NotUtf8", "torbixd-covers 1\ncover 1 - /%FF\nend 1 86da91a8\n",
                     "line 2: a damaged cover line"}),
    [](const auto& paramInfo) { return std::string(paramInfo.param.pszName); });

// C3 A9 is one character, e with an acute accent, in two bytes. Each byte is escaped by itself
// with upper-case digits, whereas a blob's digits are lower-case.
TEST(StateFormat, ReadsUtf8Names) {
    const auto parsed = ParseState("torbixd-covers 1\ncover 1 - /%C3%A9\nend 1 20d197ea\n");
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(parsed->count("/\xC3\xA9"), 1u);
}

// Each record ends in a checksum of its own, so a log can grow line by line without an end line.
// An uncover carries neither key nor blob.
TEST(JournalFormat, WritesOneCheckedLinePerChange) {
    EXPECT_EQ(FormatRecord({"/a b", Cover{7, {'x', 'y', '\n'}}}),
              "cover 7 78790a /a%20b 4ffaebd5\n");
    EXPECT_EQ(FormatRecord({"/a b", std::nullopt}), "uncover /a%20b 85b88129\n");
}

// /old comes from the snapshot and stays, "/a b" is covered and then uncovered, and / is added,
// which leaves / and /old. The three records include the uncover but not the header.
TEST(JournalFormat, ReplaysOverTheSnapshot) {
    CoverMap covers = {{"/old", Cover{2, {}}}};
    const std::string sText = "torbixd-journal 1\n"
                              "cover 7 78790a /a%20b 4ffaebd5\n"
                              "cover 1 - / d7073cdc\n"
                              "uncover /a%20b 85b88129\n";
    const auto read = ReplayChangeLog(sText, covers);
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(read->nRecords, 3u);
    EXPECT_EQ(read->nWholeBytes, sText.size());
    EXPECT_EQ(covers, (CoverMap{{"/", Cover{1, {}}}, {"/old", Cover{2, {}}}}));
    // Replayed again over what it made, it makes the same.
    EXPECT_TRUE(ReplayChangeLog(sText, covers));
    // Replaying twice must be harmless because, after a crash, the records left aside and the
    // change log may hold the same changes.
    EXPECT_EQ(covers, (CoverMap{{"/", Cover{1, {}}}, {"/old", Cover{2, {}}}}));
}

// The last cut keeps 23 of the 24 bytes, losing only the newline, and the record is still left
// out.
TEST(JournalFormat, OnlyACutLastRecordIsLeftOut) {
    const std::string sWhole = "torbixd-journal 1\ncover 1 - / d7073cdc\n";
    const std::string sNext = "uncover /a%20b 85b88129\n";
    for (std::size_t nCut = 0; nCut < sNext.size(); ++nCut) {
        CoverMap covers;
        const auto read = ReplayChangeLog(sWhole + sNext.substr(0, nCut), covers);
        ASSERT_TRUE(read.has_value()) << "cut at " << nCut;
        // Stays at the end of the last whole record, 39 bytes in, however much of the next one is
        // there.
        EXPECT_EQ(read->nWholeBytes, sWhole.size());
        EXPECT_EQ(covers.size(), 1u);
    }
}

class DamagedJournalTest : public testing::TestWithParam<const char*> {};

// These lines are all ended by a newline, so none passes for a record cut short.
TEST_P(DamagedJournalTest, IsRefused) {
    CoverMap covers;
    EXPECT_FALSE(ReplayChangeLog(GetParam(), covers)) << GetParam();
}

// In the last case the bad record is followed by a good one, so it cannot be a cut tail. Skipping
// it would silently lose a change from the middle of the log.
INSTANTIATE_TEST_SUITE_P(
    Damage, DamagedJournalTest,
    testing::Values("torbixd-journal 2\n",                                     // version
                    "torbixd-journal 1\ncover 1 - / d7073cdd\n",               // checksum
                    "torbixd-journal 1\ncover 1 - / D7073CDC\n",               // spelt twice
                    "torbixd-journal 1\ncover 1 - / d7073cdc\n\n",             // empty line
                    "torbixd-journal 1\nuncover /%61 561bae04\n",              // escaped 'a'
                    "torbixd-journal 1\ncover 1 - / 0\ncover 1 - / d7073cdc\n" // middle
                    ));

} // namespace
