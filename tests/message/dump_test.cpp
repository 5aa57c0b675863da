/*
 * Pins the exact text that TagBlob's Dump and ListTags and the free HexDump write to standard
 * output. Element and Record build message bytes, DumpOf and ListingOf load them into a fresh blob
 * and split the captured output into lines, and the tests compare those with literal text. An
 * element is a 16-bit value length, low byte first, then a tag byte and the value. Spacing is part
 * of what is checked, so a change of column width in the library breaks many cases at once.
 */
#include "capture.h"
#include "tag_blob.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kirvo {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Lines = std::vector<std::string>;
using test::CaptureStdout;

const std::string kDashes = "---------------------------------";

// The first line of a dump is the dash line, so the tests find the first element's text at index
// 1.
Lines DumpOf(const Bytes& message) {
    TagBlob blob;
    blob.AdoptReply(message.data(), static_cast<std::uint32_t>(message.size()));
    return test::SplitLines(CaptureStdout([&] { blob.Dump(); }));
}

Lines ListingOf(const Bytes& message) {
    TagBlob blob;
    blob.AdoptReply(message.data(), static_cast<std::uint32_t>(message.size()));
    return test::SplitLines(CaptureStdout([&] { blob.ListTags(); }));
}

// A 36-byte record with its kind at offset 32; the other bytes are fixed, so kRecordHexLine
// matches only a record of kind 0xFE.
Bytes Record(std::uint8_t nKind) {
    Bytes record(36, 0x00);
    record[0] = 0x01;
    record[32] = nKind;
    return record;
}

// The length counts the value without the three header bytes: a 36-byte record under tag 0x10
// begins 24 00 10. Values over 65535 bytes do not fit the two length bytes.
Bytes Element(std::uint8_t nTag, const Bytes& value) {
    Bytes element = {static_cast<std::uint8_t>(value.size() & 0xFF),
                     static_cast<std::uint8_t>(value.size() >> 8), nTag};
    element.insert(element.end(), value.begin(), value.end());
    return element;
}

// Nine groups of four bytes take 80 columns, 72 digits and 8 gaps. Spaces fill the hex column to
// 113, where the text column begins, whatever the number of bytes; the paddings in the tests below
// follow from this.
const std::string kRecordHexLine =
    "        01000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000 FE000000"
    "                                 ....................................";

TEST(DumpTest, EmptyAndShortMessagesDumpAsTheDashLineAlone) {
    EXPECT_EQ(DumpOf({}), Lines{kDashes});
    EXPECT_EQ(DumpOf({0x00}), Lines{kDashes});
    EXPECT_EQ(DumpOf({0x00, 0x00}), Lines{kDashes});
    // One or two stray bytes after a whole element end the dump without a further line.
    EXPECT_EQ(DumpOf({0x00, 0x00, 0x13, 0x00, 0x00}),
              (Lines{kDashes, "---------   13:ZYNTag_KeyAdded"}));
}

TEST(DumpTest, ElementRunningPastTheEndIsBadData) {
    // The header promises 10 value bytes and only 5 follow, so the element is reported as bad and
    // its tag is not named.
    EXPECT_EQ(DumpOf({0x0A, 0x00, 0x19, 1, 2, 3, 4, 5}),
              (Lines{kDashes, "***************   Bad Data  ***********"}));
}

TEST(DumpTest, KeyRequestOfDelKey) {
    // The whole request is 42 bytes: 3 + 36 for the record's element and 3 for a key element with
    // no value.
    Bytes request = Element(0x10, Record(0xFE));
    const Bytes keyData = {0x00, 0x00, 0x11};
    request.insert(request.end(), keyData.begin(), keyData.end());
    EXPECT_EQ(DumpOf(request),
              (Lines{kDashes, "---------   10:ZYNTag_KeyHash  = <normal> : ", kRecordHexLine,
                     "---------   11:ZYNTag_KeyData  size = 0x00"}));
}

TEST(DumpTest, KindLabels) {
    const std::pair<std::uint8_t, const char*> kinds[] = {{0xFC, "<deny  >"},
                                                          {0xFD, "<temp  >"},
                                                          {0xFE, "<normal>"},
                                                          {0xFF, "<no key>"},
                                                          {0x00, "<?\?\?\?\?\?>"}};
    for (const auto& [nKind, pszLabel] : kinds) {
        const Lines lines = DumpOf(Element(0x17, Record(nKind)));
        // An assertion rather than an expectation, since lines[1] must exist before it is read.
        ASSERT_EQ(lines.size(), 3u);
        EXPECT_EQ(lines[1], std::string("---------   17:ZYNTag_NormalHash  = ") + pszLabel + " : ");
    }
}

// The five key bytes must appear neither as hex nor as text; only their count, 0x05, is shown.
TEST(DumpTest, KeyBytesAreNeverWritten) {
    const Bytes key = {'S', 'e', 'c', 'r', 't'};
    const Lines lines = DumpOf(Element(0x11, key));
    EXPECT_EQ(lines, (Lines{kDashes, "---------   11:ZYNTag_KeyData  size = 0x05"}));
}

TEST(DumpTest, OneLinePerTagKind) {
    struct Case {
        Bytes element;
        std::string line;
    };
    // Numbers are read low byte first: 78 56 34 12 prints as 12345678 and the fifth byte is
    // ignored, while three bytes are too few and print <missing>. One-byte values print in hex
    // without a leading zero, so 0C gives C. Text is UTF-16: tag 0x27 right-aligns it in half the
    // value's byte count, so 6 bytes give 3 columns and "a" gets two spaces before it. Short GUID
    // text is padded on the left too.
    const Case cases[] = {
        {Element(0x00, {}), "---------   00:ZYNTag_Sequenced"},
        {Element(0x1C, {0x01}), "---------   1C:ZYNTag_FolderCovered"},
        {Element(0x25, {}), "---------   25:ZYNTag_EnumerateGuidAutoOnly"},
        {Element(0x19, {}), "---------   19:ZYNTag_UserBlob    size 0"},
        {Element(0x15, {'/', 0, 'D', 0, 'o', 0, 'c', 0}),
         "---------   15:ZYNTag_FolderName  = /Doc"},
        {Element(0x15, {}), "---------   15:ZYNTag_FolderName  = "},
        // A zero unit ends the text; the width still holds L/2 columns.
        {Element(0x27, {'a', 0, 0, 0, 'b', 0}), "---------   27:ZYNTag_FolderNameInFile  =   a"},
        {Element(0x1F, {0x78, 0x56, 0x34, 0x12, 0x99}),
         "---------   1F:ZYNTag_EnumerationLink  = 12345678"},
        {Element(0x1F, {0x78, 0x56, 0x34}), "---------   1F:ZYNTag_EnumerationLink  = <missing>"},
        {Element(0x20, {0xAB}), "---------   20:ZYNTag_DefaultBlocking  = AB"},
        {Element(0x21, {0x0C, 0xFF}), "---------   21:ZYNTag_WatchDogBlocking  = C"},
        {Element(0x26, {0x00}), "---------   26:ZYNTag_CoverInfo  = 0"},
        {Element(0x26, {}), "---------   26:ZYNTag_CoverInfo  = <missing>"},
        {Element(0x22, {'{', 0, 'A', 0, '}', 0}),
         "---------   22:ZYNTag_SetGuidBlocking  =                                    {A}"},
    };
    for (const Case& c : cases) {
        const Lines lines = DumpOf(c.element);
        // Exactly two lines: none of these tags is followed by a hex line, even when it has a
        // value.
        ASSERT_EQ(lines.size(), 2u) << c.line;
        EXPECT_EQ(lines[1], c.line);
    }
}

// Non-ASCII text: on Windows U+0001 to U+00FF are one byte each, as the C runtime writes
// them in its default locale, and characters above U+00FF are UTF-8; Linux writes UTF-8 for
// all of it.
TEST(DumpTest, NonAsciiTextByFace) {
    struct Case {
        Bytes element;
        std::string onWindows;
        std::string onLinux;
    };
    // Each pair of bytes is one UTF-16 unit, low byte first: E9 00 is U+00E9 and AC 20 is U+20AC.
    const Case cases[] = {
        // U+00E9, inside the 8-bit range, then U+20AC, above it.
        {Element(0x15, {0xE9, 0x00, 0xAC, 0x20}), "\xE9\xE2\x82\xAC", "\xC3\xA9\xE2\x82\xAC"},
        {Element(0x15, {0xFF, 0x00}), "\xFF", "\xC3\xBF"},
        {Element(0x15, {0x80, 0x00, 0x01, 0x00}), "\x80\x01", "\xC2\x80\x01"},
        // U+0100 and U+20AC: above it, UTF-8 on both faces.
        {Element(0x15, {0x00, 0x01, 0xAC, 0x20}), "\xC4\x80\xE2\x82\xAC", "\xC4\x80\xE2\x82\xAC"},
        {Element(0x27, {'a', 0x00, 0xE9, 0x00, 0xAC, 0x20}), "a\xE9\xE2\x82\xAC",
         "a\xC3\xA9\xE2\x82\xAC"},
    };
    for (const Case& c : cases) {
        const Lines lines = DumpOf(c.element);
        ASSERT_EQ(lines.size(), 2u);
#if defined(_WIN32)
        const std::string& text = c.onWindows;
#else
        const std::string& text = c.onLinux;
#endif
        // Index 2 is the tag, behind the two length bytes.
        const std::string name =
            c.element[2] == 0x15 ? "15:ZYNTag_FolderName" : "27:ZYNTag_FolderNameInFile";
        EXPECT_EQ(lines[1], "---------   " + name + "  = " + text);
    }
}

TEST(DumpTest, GuidTextWithTrailingByte) {
    Bytes value;
    const std::string guid = "{01234567-89ab-cdef-0123-456789abcdef}";
    // Guards the literal: 38 characters become 76 bytes, so the byte added below is the 77th and
    // lies behind the complete GUID text.
    ASSERT_EQ(guid.size(), 38u);
    for (const char c : guid) {
        value.push_back(static_cast<std::uint8_t>(c));
        value.push_back(0);
    }
    value.push_back(0x5E);
    EXPECT_EQ(
        DumpOf(Element(0x23, value))[1],
        "---------   23:ZYNTag_GetGuidBlocking  = {01234567-89ab-cdef-0123-456789abcdef}  = 5E");
}

TEST(DumpTest, ShortRecordShowsTheKindAsMissing) {
    // Two bytes do not reach the kind at offset 32, yet the hex line still shows what is there.
    const Lines lines = DumpOf(Element(0x16, {0x01, 0x02}));
    EXPECT_EQ(lines, (Lines{kDashes, "---------   16:ZYNTag_LegacyHash  = <missing> : ",
                            "        0102" + std::string(109, ' ') + ".."}));
}

TEST(DumpTest, UnnamedTagsShowSizeAndHex) {
    // Tag 0x03 has no name but keeps its number, whereas 0x28 prints as a bad value. An empty
    // value gets no hex line.
    EXPECT_EQ(DumpOf(Element(0x03, {0x41})), (Lines{kDashes, "---------   03:    size 1",
                                                    "        41" + std::string(111, ' ') + "A"}));
    EXPECT_EQ(DumpOf(Element(0x28, {})),
              (Lines{kDashes, "---------   ZYNTag=<bad value>    size 0"}));
}

TEST(HexDumpTest, FiveBytes) {
    const std::uint8_t bytes[] = {0x41, 0x42, 0x43, 0x44, 0x0A};
    EXPECT_EQ(CaptureStdout([&] { HexDump(bytes, 5); }),
              "        41424344 0A" + std::string(102, ' ') + "ABCD.\n");
}

TEST(HexDumpTest, FortyNineBytesMakeTwoLines) {
    // One byte more than the 48 that fit on a line: the values run from 0x40 to 0x70, and the
    // last, "p", goes alone to a second line.
    std::uint8_t bytes[49];
    for (int i = 0; i < 49; ++i) {
        bytes[i] = static_cast<std::uint8_t>(0x40 + i);
    }
    EXPECT_EQ(test::SplitLines(CaptureStdout([&] { HexDump(bytes, 49); })),
              (Lines{"        40414243 44454647 48494A4B 4C4D4E4F 50515253 54555657 58595A5B "
                     "5C5D5E5F 60616263 64656667 68696A6B 6C6D6E6F      "
                     "@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_`abcdefghijklmno",
                     "        70" + std::string(111, ' ') + "p"}));
}

TEST(HexDumpTest, TextColumnBounds) {
    // Both edges of the text column: 0x20 and 0xC8 are written as they are, while their outer
    // neighbours 0x1F and 0xC9 become dots.
    const std::uint8_t bytes[] = {0x1F, 0x20, 0xC8, 0xC9};
    EXPECT_EQ(CaptureStdout([&] { HexDump(bytes, 4); }),
              "        1F20C8C9" + std::string(105, ' ') + ". \xC8.\n");
}

TEST(HexDumpTest, NothingForZeroBytes) {
    // Zero bytes give no output at all, not even the indent or a line end.
    EXPECT_EQ(CaptureStdout([] { HexDump(nullptr, 0); }), "");
}

TEST(HexDumpTest, UnreadableMemoryShowsAStar) {
    // A null address cannot be read: the hex column gets "*" at its first position and the
    // text column "*" at its first, and the dump goes on.
    EXPECT_EQ(CaptureStdout([] { HexDump(nullptr, 3); }),
              "        *" + std::string(112, ' ') + "*\n");
}

TEST(ListTagsTest, StopsAtTheEndTag) {
    // Tag 0x28 ends the listing without a line of its own, so the 0x14 element behind it is not
    // listed.
    EXPECT_EQ(ListingOf({0x00, 0x00, 0x13, 0x00, 0x00, 0x28, 0x00, 0x00, 0x14}),
              Lines{"   - tag = 13:ZYNTag_KeyAdded"});
}

TEST(ListTagsTest, NamesTagsAndStopsSilentlyAtBadData) {
    // The elements are 13 with one value byte, 30, 1C, and 26, which claims 5 bytes but has 1. The
    // unknown 30 does not stop the listing; the short 26 does, without the bad data line that Dump
    // writes.
    EXPECT_EQ(ListingOf({0x01, 0x00, 0x13, 0x00, 0x00, 0x00, 0x30, 0x00, 0x00, 0x1C, 0x05, 0x00,
                         0x26, 0x01}),
              (Lines{"   - tag = 13:ZYNTag_KeyAdded", "   - tag = ZYNTag=<bad value>",
                     "   - tag = 1C:ZYNTag_FolderCovered"}));
}

TEST(ListTagsTest, CursorEndsPastTheLastElementRead) {
    TagBlob blob;
    const Bytes message = {0x01, 0x00, 0x13, 0x00, 0x00, 0x00, 0x28, 0x00, 0x00, 0x14};
    blob.AdoptReply(message.data(), static_cast<std::uint32_t>(message.size()));
    CaptureStdout([&] { blob.ListTags(); });
    // The first element takes 4 bytes and the end tag 3, so the cursor stands at 7, behind the end
    // tag and before the unread 0x14 element.
    EXPECT_EQ(blob.Cursor(), 7);
}

} // namespace
} // namespace kirvo
