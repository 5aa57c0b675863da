// Bad input at every door of the shipped library, as docs/bad-input.md lists it: what the
// caller gets back and what the trace says. Cases other test files hold are not repeated.
#include "capture.h"
#include "kirvo_exports.h"
#include "scripted_device.h"
#include "test_volume.h"

#include <gtest/gtest.h>

#include <ostream>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace kirvo::test {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Lines = std::vector<std::string>;

// A well-formed tag element without a value: two length bytes, low byte first, then the tag.
// CoverFolderWithTags gets it so that only the path can be at fault.
const std::uint8_t kOneTag[] = {0x00, 0x00, 0x1C};

// Wraps exports of different signatures into one call shape that takes just the path, so one loop
// can run them all.
struct PathExport {
    const char* pszName;
    std::function<int(const char16_t*)> call;
    int nFailure; // the result of a path that fails before its volume is opened
};

// AccessTest reports a path failure as 253 where the others give 0. The int{} braces let the
// compiler reject a result type that does not fit an int.
const PathExport kPathExports[] = {
    {"CoverFolder", [](const char16_t* p) { return int{Kirvo().CoverFolder(p)}; }, 0},
    {"CoverFolderWithTags",
     [](const char16_t* p) { return int{Kirvo().CoverFolderWithTags(p, kOneTag, 3)}; }, 0},
    {"DelFilter", [](const char16_t* p) { return int{Kirvo().DelFilter(p)}; }, 0},
    {"UnCoverFolder", [](const char16_t* p) { return int{Kirvo().UnCoverFolder(p)}; }, 0},
    {"AccessTest", [](const char16_t* p) { return int{Kirvo().AccessTest(p)}; }, 253},
};

// Every path export with one path: each gives its failure and exactly this trace.
void ExpectEveryPathExportRefuses(const char16_t* pszPath, const Lines& trace) {
    for (const PathExport& path : kPathExports) {
        // No row expects -1, so a call that leaves the result unset fails the check below.
        int nResult = -1;
        EXPECT_EQ(SplitLines(CaptureStdout([&] { nResult = path.call(pszPath); })), trace)
            << path.pszName;
        EXPECT_EQ(nResult, path.nFailure) << path.pszName;
    }
}

TEST(BadPathTest, NullPathWritesOnlyItsLine) {
    ExpectEveryPathExportRefuses(nullptr, {"*** Path/drive name needed as parameter ***"});
}

// Path and tags are both wrong here, a null pointer with length 5. Only the path's line may
// appear, which fixes the order of the two checks.
TEST(BadPathTest, NullPathIsFoundBeforeTheNullTags) {
    int nResult = -1;
    EXPECT_EQ(CaptureStdout([&] { nResult = Kirvo().CoverFolderWithTags(nullptr, nullptr, 5); }),
              "*** Path/drive name needed as parameter ***\n");
    EXPECT_EQ(nResult, 0);
}

TEST(BadPathTest, PathOf10000CharactersFailsThePathStep) {
    // The slash and 9999 letters make 10000 characters.
    const std::u16string path = u"/" + std::u16string(9999, u'a');
    ExpectEveryPathExportRefuses(path.c_str(), {"GetFullPathName() failed. Err=206"});
}

TEST(BadPathTest, TextThatIsNotUtf16FailsThePathStep) {
    const std::u16string paths[] = {
        {u'/', u't', u'm', u'p', u'/', char16_t{0xDC00}, u'x'}, // a lone low surrogate
        {u'/', char16_t{0xD800}, u'a'},                         // a high one without its low
        {u'/', char16_t{0xDC00}, char16_t{0xD800}},             // a pair the wrong way round
    };
    for (const std::u16string& path : paths) {
        ExpectEveryPathExportRefuses(path.c_str(), {"GetFullPathName() failed. Err=1113"});
    }
}

// One byte more than a two-byte length field can hold: 65536 is 0x10000, whose low 16 bits are 0.
// The device is there to show that the refusal comes before it is even opened.
TEST(BadKeyTest, KeyOf65536BytesIsRefusedUnsent) {
    ScriptedDevice device("TORBIX");
    const std::string key(65536, 'k');
    int nResult = -1;
    EXPECT_EQ(CaptureStdout([&] { nResult = Kirvo().AddEncryptionKey(key.c_str()); }),
              "AddEncryptionKey: a key of 65536 bytes does not fit a tag value of at most 65535 "
              "bytes, nothing sent\n");
    EXPECT_EQ(nResult, 0);
    EXPECT_EQ(device.Opened(), 0);
}

// One scripted reply and what AddEncryptionKey makes of it. Only the last trace line is compared,
// the one that tells how the reply was taken.
struct ReplyCase {
    const char* pszName;
    DeviceAnswer answer;
    std::string lastLine; // of the AddEncryptionKey trace
    int nResult;
};

// Test names show the case's name, not its bytes.
void PrintTo(const ReplyCase& c, std::ostream* pOut) {
    *pOut << c.pszName;
}

class BadKeyReplyTest : public testing::TestWithParam<ReplyCase> {};

TEST_P(BadKeyReplyTest, LastLineAndResult) {
    const ReplyCase& c = GetParam();
    ScriptedDevice device("TORBIX");
    device.Answer(c.answer);
    int nResult = -1;
    const Lines trace = SplitLines(CaptureStdout([&] { nResult = Kirvo().AddEncryptionKey("k"); }));
    // back() on an empty list is undefined, so the test has to stop here.
    ASSERT_FALSE(trace.empty());
    EXPECT_EQ(trace.back(), c.lastLine);
    EXPECT_EQ(nResult, c.nResult);
    // The device must be closed again after bad replies as well as good ones.
    EXPECT_EQ(device.OpenNow(), 0);
}

// An element of 197 value bytes: with its header, exactly the 200 bytes offered.
Bytes FullCapacityReply() {
    // 0xC5 0x00 is 197 with the low byte first, and 3 + 197 = 200. One byte more is the next row
    // of the table.
    Bytes reply = {0xC5, 0x00, 0x19};
    reply.resize(200, 0x42);
    return reply;
}

// An answer is an error code, reply bytes and, when true follows, a hang-up.
// TwoBytesAfterTheLastElement holds one whole 3-byte element, then 2 bytes, too few for another
// header, hence size = 5. In the hang-up rows the bytes include the reply's own header: four
// bytes, then a length with the low byte first. HangsUpInTheReply announces 4 bytes and delivers
// 2, and ClaimsFourGigabytes announces 0xFFFFFFFF and delivers none. In FailureWithBytes the error
// code decides and the bytes do not matter.
INSTANTIATE_TEST_SUITE_P(
    Table, BadKeyReplyTest,
    testing::Values(
        ReplyCase{
            "FullCapacityIsRead", {0, FullCapacityReply()}, "   - tag = 19:ZYNTag_UserBlob", 1},
        ReplyCase{"OneByteOverCapacity",
                  {0, Bytes(201, 0x00)},
                  "TORBIX call - Function AddEncryptionKey failed. Error code = 13",
                  0},
        ReplyCase{"TwoBytesAfterTheLastElement",
                  {0, {0x00, 0x00, 0x13, 0xAA, 0xBB}},
                  "TORBIX call - Function AddEncryptionKey - bad data returned, size = 5",
                  0},
        ReplyCase{"HangsUpBeforeReplying",
                  {0, {}, true},
                  "TORBIX call - Function AddEncryptionKey failed. Error code = 109",
                  0},
        ReplyCase{"HangsUpInTheHeader",
                  {0, {0x00, 0x00, 0x00}, true},
                  "TORBIX call - Function AddEncryptionKey failed. Error code = 13",
                  0},
        ReplyCase{"HangsUpInTheReply",
                  {0, {0x00, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0xAA, 0xBB}, true},
                  "TORBIX call - Function AddEncryptionKey failed. Error code = 13",
                  0},
        ReplyCase{"ClaimsFourGigabytes",
                  {0, {0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}, true},
                  "TORBIX call - Function AddEncryptionKey failed. Error code = 13",
                  0},
        ReplyCase{"FailureWithBytes",
                  {1117, {0x01, 0x02, 0x03}},
                  "TORBIX call - Function AddEncryptionKey failed. Error code = 1117",
                  0}),
    [](const auto& paramInfo) { return std::string(paramInfo.param.pszName); });

// One reply judged by two exports: the same bad reply is 255 from AccessTest and 0 from
// CoverFolder.
struct FolderReplyCase {
    const char* pszName;
    DeviceAnswer answer;
    int nAccessTest;
    int nCoverFolder;
};

// Test names show the case's name, not its bytes.
void PrintTo(const FolderReplyCase& c, std::ostream* pOut) {
    *pOut << c.pszName;
}

class BadFolderReplyTest : public testing::TestWithParam<FolderReplyCase> {
protected:
    void SetUp() override {
        // A machine that cannot provide the test volume skips these tests instead of failing them.
        if (!m_volume.Problem().empty()) {
            GTEST_SKIP() << m_volume.Problem();
        }
        std::filesystem::create_directories(TestVolume::Native(m_volume.Root() + "/Data"));
    }
    TestVolume m_volume;
};

// A volume call that fails says so by its result alone: the trace ends with the dump.
TEST_P(BadFolderReplyTest, ResultsAndTheTraceEndingWithTheDump) {
    const FolderReplyCase& c = GetParam();
    ScriptedDevice device(m_volume.DeviceName());
    // Queued twice, once for each of the two calls below.
    device.Answer(c.answer);
    device.Answer(c.answer);
    const std::u16string path = Utf16(TestVolume::Native(m_volume.Root() + "/Data"));
    // The dump names the folder by its path inside the volume, without the mount point.
    const std::string lastLine =
        "---------   15:ZYNTag_FolderName  = " + TestVolume::Native("/Data");
    int nAccess = -1;
    int nCover = -1;
    const Lines accessTrace =
        SplitLines(CaptureStdout([&] { nAccess = Kirvo().AccessTest(path.c_str()); }));
    const Lines coverTrace =
        SplitLines(CaptureStdout([&] { nCover = Kirvo().CoverFolder(path.c_str()); }));
    EXPECT_EQ(nAccess, c.nAccessTest);
    EXPECT_EQ(nCover, c.nCoverFolder);
    ASSERT_FALSE(accessTrace.empty());
    ASSERT_FALSE(coverTrace.empty());
    EXPECT_EQ(accessTrace.back(), lastLine);
    EXPECT_EQ(coverTrace.back(), lastLine);
    // AccessTest can leave its volume open for the next command, so the count reaches 0 because
    // CoverFolder runs after it. Keep the calls in this order.
    EXPECT_EQ(device.OpenNow(), 0);
}

// The cover information, then one element that fills the 4096 bytes offered.
Bytes FullVolumeReply() {
    // The first element is 01 00 26 07: one byte, tag 0x26, value 7. The second has length 0x0FF9
    // = 4089, and 4 + 3 + 4089 = 4096.
    Bytes reply = {0x01, 0x00, 0x26, 0x07, 0xF9, 0x0F, 0x1C};
    reply.resize(4096, 0x00);
    return reply;
}

// In the first row the 7 from the 0x26 element comes back from AccessTest. 4097 bytes are one over
// the 4096 offered. ElementClaimsMoreThanTheReply gives a length of 2 with a single value byte
// behind it. HangsUpInTheReply announces 4 bytes and sends 2.
INSTANTIATE_TEST_SUITE_P(
    Table, BadFolderReplyTest,
    testing::Values(
        FolderReplyCase{"FullCapacityIsRead", {0, FullVolumeReply()}, 7, 1},
        FolderReplyCase{"OneByteOverCapacity", {0, Bytes(4097, 0x00)}, 255, 0},
        FolderReplyCase{"ElementClaimsMoreThanTheReply", {0, {0x02, 0x00, 0x26, 0x07}}, 255, 0},
        FolderReplyCase{"HangsUpBeforeReplying", {0, {}, true}, 255, 0},
        FolderReplyCase{"HangsUpInTheReply",
                        {0, {0x00, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x01, 0x00}, true},
                        255,
                        0}),
    [](const auto& paramInfo) { return std::string(paramInfo.param.pszName); });

} // namespace
} // namespace kirvo::test
