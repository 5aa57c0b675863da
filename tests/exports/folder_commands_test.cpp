// The five folder exports of the shipped library on a real volume with a scripted volume
// device: resolution lines, request bytes, dumps, results and the handle slot.
#include "capture.h"
#include "kirvo_exports.h"
#include "scripted_device.h"
#include "test_volume.h"

#include <gtest/gtest.h>

#include <ostream>
#include <filesystem>
#include <optional>
#include <cctype>
#include <string>
#include <vector>

namespace kirvo::test {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Lines = std::vector<std::string>;

const std::string kDashes = "---------------------------------";
// The dump of a 36-byte record in nine groups of four: 32 zero bytes, then the kind byte FF and
// three zeros. It matches RecordElement with number 0 and kind 0xFF.
const std::string kNoKeyHex =
    "        00000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000 FF000000"
    "                                 ....................................";
// The same record with number 1, the first value byte, and kind 0xFE.
const std::string kNormalHex =
    "        01000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000 FE000000"
    "                                 ....................................";

// A KeyHashRecord element: 36 bytes under the tag, number and kind as given.
Bytes RecordElement(std::uint8_t nTag, std::uint8_t nNumber, std::uint8_t nKind) {
    // 0x24 is 36, the length of the value without the 3-byte header. The number is the first value
    // byte; zeros fill up to offset 35, where the kind goes, and three more zeros bring the
    // element to 3 + 36 = 39 bytes.
    Bytes element = {0x24, 0x00, nTag, nNumber};
    element.resize(3 + 32, 0x00);
    element.push_back(nKind);
    element.resize(39, 0x00);
    return element;
}

// Writes the low byte first whatever the host's byte order. "/Data" is 5 units and gives 10 bytes.
Bytes Utf16Le(const std::string& text) {
    Bytes bytes;
    for (const char16_t unit : Utf16(text)) {
        bytes.push_back(static_cast<std::uint8_t>(unit & 0xFF));
        bytes.push_back(static_cast<std::uint8_t>(unit >> 8));
    }
    return bytes;
}

// The length field has two bytes, so value may hold at most 65535 bytes; a longer one would get a
// wrong length here.
Bytes Element(std::uint8_t nTag, const Bytes& value) {
    Bytes element = {static_cast<std::uint8_t>(value.size() & 0xFF),
                     static_cast<std::uint8_t>(value.size() >> 8), nTag};
    element.insert(element.end(), value.begin(), value.end());
    return element;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

// The tests compare requests byte for byte, so the order of the elements counts. Three records of
// 39 bytes put the blob's header at offset 117 and the blob itself at 120. The folder name comes
// last.
Bytes CoverRequest(const Bytes& blob, const std::string& pathInVolume) {
    return Concat({RecordElement(0x16, 0, 0xFF), RecordElement(0x17, 1, 0xFE),
                   RecordElement(0x18, 0, 0xFF), Element(0x19, blob),
                   Element(0x15, Utf16Le(pathInVolume))});
}

// The same five elements as a cover, but the 0x17 record is without a key too and the blob is
// empty. AccessTest is expected to send these same bytes, under another control code.
Bytes UncoverRequest(const std::string& pathInVolume) {
    return Concat({RecordElement(0x16, 0, 0xFF), RecordElement(0x17, 0, 0xFF),
                   RecordElement(0x18, 0, 0xFF), Element(0x19, {}),
                   Element(0x15, Utf16Le(pathInVolume))});
}

// The resolution lines of an existing folder <mnt>/Data.
Lines DataResolution() {
    // <mnt> and <guid> take the place of the test volume's own mount point and GUID, which Traced
    // masks in the output.
    return {"FullPathName: " + TestVolume::Native("<mnt>/Data"),
            "LongPathName: " + TestVolume::Native("<mnt>/Data"),
            "VolumePathName: " + TestVolume::Native("<mnt>/"), "VolumeName: \\\\.\\Volume{<guid>}",
            "PathName: " + TestVolume::Native("/Data")};
}

// Follows the element order of UncoverRequest. A blob of size 0 has no hex line after it.
Lines UncoverDump(const std::string& pathInVolume) {
    return {kDashes,
            "---------   16:ZYNTag_LegacyHash  = <no key> : ",
            kNoKeyHex,
            "---------   17:ZYNTag_NormalHash  = <no key> : ",
            kNoKeyHex,
            "---------   18:ZYNTag_AccessHash  = <no key> : ",
            kNoKeyHex,
            "---------   19:ZYNTag_UserBlob    size 0",
            "---------   15:ZYNTag_FolderName  = " + pathInVolume};
}

Lines Join(std::initializer_list<Lines> parts) {
    Lines all;
    for (const Lines& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

class FolderCommandTest : public testing::Test {
protected:
    void SetUp() override {
        // Without a usable test volume the tests are skipped, not failed.
        if (!m_volume.Problem().empty()) {
            GTEST_SKIP() << m_volume.Problem();
        }
        std::filesystem::create_directories(TestVolume::Native(m_volume.Root() + "/Data"));
    }

    // Returns a string by value. The tests take c_str() of it inside the call itself, since the
    // pointer is valid only until that full expression ends.
    PathString PathOf(const std::string& generic) const {
        return Utf16(TestVolume::Native(m_volume.Root() + generic));
    }

    // Runs call with the trace captured and masked.
    template <class Call> Lines Traced(Call call) const {
        // The call runs inside the capture, so its result has to leave through a captured
        // variable. Handles and volume names are masked before the split, which lets the tests
        // compare whole lines.
        return SplitLines(m_volume.Mask(MaskHandles(CaptureStdout(call))));
    }

    TestVolume m_volume;
};

TEST_F(FolderCommandTest, CoverFolderWithTagsSendsTheCallersBlob) {
    ScriptedDevice device(m_volume.DeviceName());
    // An element without a value is enough of a reply for a cover to succeed.
    device.Answer({0, {0x00, 0x00, 0x1C}});
    const Bytes tags = {0x01, 0x00, 0x20, 0x07};
    int nResult = -1;
    const Lines trace = Traced([&] {
        nResult = Kirvo().CoverFolderWithTags(PathOf("/Data").c_str(), tags.data(),
                                              static_cast<std::uint32_t>(tags.size()));
    });
    EXPECT_EQ(nResult, 1);
    // The blob line shows the bytes in hex and again as text: 0x20 appears as a blank and the
    // other three as dots, hence ".. .". The 105 blanks place the text in the same column as in
    // the record lines: 8 + 8 + 105 = 121, against 8 + 80 + 33 there.
    EXPECT_EQ(trace,
              Join({DataResolution(),
                    {kDashes, "---------   16:ZYNTag_LegacyHash  = <no key> : ", kNoKeyHex,
                     "---------   17:ZYNTag_NormalHash  = <normal> : ", kNormalHex,
                     "---------   18:ZYNTag_AccessHash  = <no key> : ", kNoKeyHex,
                     "---------   19:ZYNTag_UserBlob    size 4",
                     "        01002007" + std::string(105, ' ') + ".. .",
                     "---------   15:ZYNTag_FolderName  = " + TestVolume::Native("/Data")}}));
    const auto requests = device.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].nCode, 0x8300C004u);
    EXPECT_EQ(requests[0].nCapacity, 4096u);
    EXPECT_EQ(requests[0].input, CoverRequest(tags, TestVolume::Native("/Data")));
    // 123 is three records of 39 bytes plus the two 3-byte headers of blob and folder name. The
    // blob adds 4 and "/Data" in UTF-16 adds 10, so 137 in all.
    EXPECT_EQ(requests[0].input.size(), 123u + 4u + 10u);
    EXPECT_EQ(device.OpenNow(), 0);
}

// A null pointer is fine as long as the length is 0; RefusedTagBlobsSendNothing has the same
// pointer with length 5.
TEST_F(FolderCommandTest, CoverFolderWithNoTagsSendsABareUserBlobHeader) {
    ScriptedDevice device(m_volume.DeviceName());
    device.Answer({0, {0x00, 0x00, 0x1C}});
    int nResult = -1;
    Traced([&] { nResult = Kirvo().CoverFolderWithTags(PathOf("/Data").c_str(), nullptr, 0); });
    EXPECT_EQ(nResult, 1);
    const auto requests = device.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].input, CoverRequest({}, TestVolume::Native("/Data")));
    // 117 is where the three 39-byte records end, so these three bytes are the blob's header:
    // length 0, tag 0x19.
    EXPECT_EQ(Bytes(requests[0].input.begin() + 117, requests[0].input.begin() + 120),
              (Bytes{0x00, 0x00, 0x19}));
}

TEST_F(FolderCommandTest, CoverFolderSendsTheUtcTimeAsUserBlob) {
    ScriptedDevice device(m_volume.DeviceName());
    // The reply carries tag 0x1B where the tests above use 0x1C; the result is 1 with either.
    device.Answer({0, {0x00, 0x00, 0x1B}});
    int nResult = -1;
    Traced([&] { nResult = Kirvo().CoverFolder(PathOf("/Data").c_str()); });
    EXPECT_EQ(nResult, 1);
    const auto requests = device.Requests();
    ASSERT_EQ(requests.size(), 1u);
    const Bytes& input = requests[0].input;
    // The time text has 24 characters, which makes 157 bytes. The test must stop on any other
    // size, because the fixed offsets below rely on it.
    ASSERT_EQ(input.size(), 123u + 24u + 10u);
    const std::string text(input.begin() + 120, input.begin() + 144);
    // "%4d.%02d.%02d  %02d:%02d:%02d.%03d": digits where the form has 'd'.
    const std::string form = "dddd.dd.dd  dd:dd:dd.ddd";
    // The moment of the call is not known, so only the shape is checked: a digit wherever the form
    // has 'd', the very same character elsewhere.
    for (std::size_t i = 0; i < form.size(); ++i) {
        EXPECT_TRUE(form[i] == 'd' ? std::isdigit(static_cast<unsigned char>(text[i])) != 0
                                   : text[i] == form[i])
            << text;
    }
    // With the 24 time bytes at 120 to 143 cut out, the rest must equal a request with an empty
    // blob, apart from the length. 24 fits the low byte at 117, so the high byte stays 0.
    Bytes withoutTime(input.begin(), input.begin() + 120);
    withoutTime.insert(withoutTime.end(), input.begin() + 144, input.end());
    Bytes expected = CoverRequest({}, TestVolume::Native("/Data"));
    expected[117] = 24; // the blob's length field
    EXPECT_EQ(withoutTime, expected);
}

// The device reports no error here, yet a reply without any element counts as a failed cover. The
// dump stays the last thing in the trace, so the result alone tells the caller.
TEST_F(FolderCommandTest, EmptyReplyToACoverFailsSilentlyAfterTheDump) {
    ScriptedDevice device(m_volume.DeviceName());
    device.Answer({0, {}});
    int nResult = -1;
    const Lines trace = Traced([&] { nResult = Kirvo().CoverFolder(PathOf("/Data").c_str()); });
    EXPECT_EQ(nResult, 0);
    ASSERT_FALSE(trace.empty());
    EXPECT_EQ(trace.back(), "---------   15:ZYNTag_FolderName  = " + TestVolume::Native("/Data"));
}

TEST_F(FolderCommandTest, UnCoverFolderAndDelFilterAreOneBehaviour) {
    ScriptedDevice device(m_volume.DeviceName());
    std::vector<Lines> traces;
    std::vector<int> results;
    for (auto* pFunction : {Kirvo().DelFilter, Kirvo().UnCoverFolder}) {
        // One good reply, one of a single byte, too short for an element header, and one error
        // code. They give 1, 0, 0 for each function.
        for (const DeviceAnswer& answer :
             {DeviceAnswer{0, {0x00, 0x00, 0x1A}}, DeviceAnswer{0, {0x05}}, DeviceAnswer{5, {}}}) {
            device.Answer(answer);
            int nResult = -1;
            traces.push_back(Traced([&] { nResult = pFunction(PathOf("/Data").c_str()); }));
            results.push_back(nResult);
        }
    }
    EXPECT_EQ(results, (std::vector<int>{1, 0, 0, 1, 0, 0}));
    EXPECT_EQ(traces[0], Join({DataResolution(), UncoverDump(TestVolume::Native("/Data"))}));
    // Traces 0 to 2 come from DelFilter and 3 to 5 from UnCoverFolder, with the answers in the
    // same order, so i and i + 3 belong together.
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(traces[i], traces[i + 3]);
    }
    const auto requests = device.Requests();
    // A bad answer does not change what is sent: all six calls put the same request to the device.
    ASSERT_EQ(requests.size(), 6u);
    for (const RecordedRequest& request : requests) {
        EXPECT_EQ(request.nCode, 0x8300C008u);
        EXPECT_EQ(request.input, UncoverRequest(TestVolume::Native("/Data")));
    }
}

struct AccessCase {
    const char* pszName;
    DeviceAnswer answer;
    int nExpected;
};

// Test names show the case's name, not its bytes.
void PrintTo(const AccessCase& c, std::ostream* pOut) {
    *pOut << c.pszName;
}

// Takes the volume and helpers from FolderCommandTest. WithParamInterface adds only the parameter;
// TestWithParam would bring in testing::Test as a base a second time.
class AccessTestCodes : public FolderCommandTest, public testing::WithParamInterface<AccessCase> {};

TEST_P(AccessTestCodes, ReplyGivesTheCode) {
    ScriptedDevice device(m_volume.DeviceName());
    device.Answer(GetParam().answer);
    int nResult = -1;
    const Lines trace = Traced([&] { nResult = Kirvo().AccessTest(PathOf("/Data").c_str()); });
    EXPECT_EQ(nResult, GetParam().nExpected);
    // The trace is the same for every row, failures included, so the code is the caller's only
    // sign of what went wrong.
    EXPECT_EQ(trace, Join({DataResolution(), UncoverDump(TestVolume::Native("/Data"))}));
    const auto requests = device.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].nCode, 0x8300C02Cu);
    EXPECT_EQ(requests[0].input, UncoverRequest(TestVolume::Native("/Data")));
}

// The first 0x26 element decides, wherever it stands: CoverInfoByte has an empty element before it
// and gives 7. With a one-byte value that byte is the result, so 0xFD comes out as 253, the same
// number as for a volume that does not open. 254 means there is no 0x26 element or the first is
// not one byte long; in FirstTwoBytesThenOne the later good one is not used. An empty reply, an
// element longer than the reply or a failed call gives 255.
INSTANTIATE_TEST_SUITE_P(
    Table, AccessTestCodes,
    testing::Values(AccessCase{"CoverInfoZero", {0, {0x01, 0x00, 0x26, 0x00}}, 0},
                    AccessCase{"CoverInfoByte", {0, {0x00, 0x00, 0x1C, 0x01, 0x00, 0x26, 0x07}}, 7},
                    AccessCase{"DriverSays253", {0, {0x01, 0x00, 0x26, 0xFD}}, 253},
                    AccessCase{"TwoByteValue", {0, {0x02, 0x00, 0x26, 0x01, 0x02}}, 254},
                    AccessCase{"FirstTwoBytesThenOne",
                               {0, {0x02, 0x00, 0x26, 0x01, 0x02, 0x01, 0x00, 0x26, 0x03}},
                               254},
                    AccessCase{"NoCoverInfo", {0, {0x00, 0x00, 0x1C}}, 254},
                    AccessCase{"EmptyReply", {0, {}}, 255},
                    AccessCase{"BadReply", {0, {0x05, 0x00, 0x26, 0x01}}, 255},
                    AccessCase{"CallFails", {21, {}}, 255}),
    [](const auto& paramInfo) { return std::string(paramInfo.param.pszName); });

#if !defined(_WIN32)
// A Linux volume without a device socket does not open; a Windows volume always does, and
// its device call fails instead (see the Windows resolution test).
TEST_F(FolderCommandTest, UnopenableVolumeGives253) {
    // No ScriptedDevice is made in this test, so nothing answers under the volume's name.
    int nResult = -1;
    const Lines trace = Traced([&] { nResult = Kirvo().AccessTest(PathOf("/Data").c_str()); });
    EXPECT_EQ(nResult, 253);
    EXPECT_EQ(trace, Join({DataResolution(), {"Unable to open volume."}}));
}

TEST_F(FolderCommandTest, UnopenableVolumeComesBeforeTheTagCheck) {
    int nResult = -1;
    // A null pointer with length 5 would be refused as well, but the tag bytes are looked at only
    // once the volume is open.
    const Lines trace =
        Traced([&] { nResult = Kirvo().CoverFolderWithTags(PathOf("/Data").c_str(), nullptr, 5); });
    EXPECT_EQ(nResult, 0);
    EXPECT_EQ(trace, Join({DataResolution(), {"Unable to open volume."}}));
}
#endif

TEST_F(FolderCommandTest, NullPathWritesOnlyItsLine) {
    // The whole trace must be this one line, so no resolution step may run before the null check.
    const Lines expected = {"*** Path/drive name needed as parameter ***"};
    int nResult = -1;
    EXPECT_EQ(Traced([&] { nResult = Kirvo().CoverFolder(nullptr); }), expected);
    EXPECT_EQ(nResult, 0);
    EXPECT_EQ(Traced([&] { nResult = Kirvo().DelFilter(nullptr); }), expected);
    EXPECT_EQ(nResult, 0);
    EXPECT_EQ(Traced([&] { nResult = Kirvo().AccessTest(nullptr); }), expected);
    EXPECT_EQ(nResult, 253);
}

// AccessTest leaves its volume open; an uncover whose path fails first keeps it; the next
// key command closes it.
TEST_F(FolderCommandTest, AccessTestKeepsItsVolumeInTheSlot) {
    ScriptedDevice volume(m_volume.DeviceName());
    // DelKey talks to this second device, not to the volume, so each device's open count can be
    // followed on its own.
    ScriptedDevice control("TORBIX");
    volume.Answer({0, {0x01, 0x00, 0x26, 0x00}});
    control.Answer({0, {0x00, 0x00, 0x14}});
    Traced([&] { EXPECT_EQ(Kirvo().AccessTest(PathOf("/Data").c_str()), 0); });
    EXPECT_EQ(volume.OpenNow(), 1);
    // A null path fails before a volume is opened, so the handle left by AccessTest stays where it
    // is.
    Traced([&] { EXPECT_EQ(Kirvo().DelFilter(nullptr), 0); });
    EXPECT_EQ(volume.OpenNow(), 1);
    // The key command needs the control device and gives up the volume still held; in the end
    // neither device is open.
    Traced([&] { EXPECT_EQ(Kirvo().DelKey(), 1); });
    EXPECT_EQ(volume.OpenNow(), 0);
    EXPECT_EQ(control.OpenNow(), 0);
}

// Each row ends with the volume closed and no request recorded, although the path resolves and the
// volume opens.
TEST_F(FolderCommandTest, RefusedTagBlobsSendNothing) {
    ScriptedDevice device(m_volume.DeviceName());
    // The last row passes this buffer with a length of 0x80000000, far more than it holds. The
    // length therefore has to be refused before any tag byte is read. It must also print as
    // 2147483648, not as a negative number.
    const Bytes big(65536, 0x00);
    struct Case {
        const std::uint8_t* pTags;
        std::uint32_t nLength;
        std::string line;
    };
    const Case cases[] = {
        {nullptr, 5,
         "CoverFolderWithTags: no tag bytes given (null pointer) for a length of 5, "
         "nothing sent"},
        {big.data(), 65536,
         "CoverFolderWithTags: 65536 tag bytes do not fit a tag value of at "
         "most 65535 bytes, nothing sent"},
        {big.data(), 0x80000000u,
         "CoverFolderWithTags: 2147483648 tag bytes do not fit a tag "
         "value of at most 65535 bytes, nothing sent"},
    };
    // Refused where the request is built: after the path steps, with the volume open.
    for (const Case& c : cases) {
        int nResult = -1;
        EXPECT_EQ(Traced([&] {
                      nResult =
                          Kirvo().CoverFolderWithTags(PathOf("/Data").c_str(), c.pTags, c.nLength);
                  }),
                  Join({DataResolution(), {c.line}}));
        EXPECT_EQ(nResult, 0);
    }
    EXPECT_EQ(device.OpenNow(), 0) << "the volume is closed again";
    EXPECT_TRUE(device.Requests().empty());
}

// A path that fails first shows its own line, not the refusal of the tag bytes.
TEST_F(FolderCommandTest, PathStepsComeBeforeTheTagCheck) {
    const Bytes big(65536, 0x00);
    // 300 letters are more than the 255 that a single name may have on common file systems.
    const std::string tooLong = TestVolume::Native(m_volume.Root() + "/") + std::string(300, 'a');
    struct Case {
        PathString path;
        // An empty PathString still gives a pointer to a terminator, so a null path needs its own
        // flag.
        bool bNull;
        const std::uint8_t* pTags;
        std::uint32_t nLength;
        // Only the start is compared, which leaves the error number after "Err=" open.
        std::string lineStart;
    };
    const Case cases[] = {
        {{}, true, nullptr, 5, "*** Path/drive name needed as parameter ***"},
        {{}, true, big.data(), 65536, "*** Path/drive name needed as parameter ***"},
        {Utf16(tooLong), false, nullptr, 5, "GetFullPathName() failed. Err="},
        {Utf16(tooLong), false, big.data(), 65536, "GetFullPathName() failed. Err="},
    };
    for (const Case& c : cases) {
        int nResult = -1;
        const Lines trace = Traced([&] {
            nResult =
                Kirvo().CoverFolderWithTags(c.bNull ? nullptr : c.path.c_str(), c.pTags, c.nLength);
        });
        // A refusal of the tag bytes would be a second line. The test stops here on any other
        // count, as trace[0] is read next.
        ASSERT_EQ(trace.size(), 1u) << c.lineStart;
        EXPECT_EQ(trace[0].substr(0, c.lineStart.size()), c.lineStart);
        EXPECT_EQ(nResult, 0);
    }
}

// 65535 is 0xFFFF, the most the two-byte length can say; one byte more is refused in
// RefusedTagBlobsSendNothing. The whole request is then 123 + 65535 + 10 = 65668 bytes, so the
// limit is on the tag value and not on the request.
TEST_F(FolderCommandTest, LargestTagBlobIsSent) {
    ScriptedDevice device(m_volume.DeviceName());
    device.Answer({0, {0x00, 0x00, 0x1C}});
    const Bytes tags(65535, 0x41);
    int nResult = -1;
    Traced([&] {
        nResult = Kirvo().CoverFolderWithTags(PathOf("/Data").c_str(), tags.data(), 65535);
    });
    EXPECT_EQ(nResult, 1);
    const auto requests = device.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].input, CoverRequest(tags, TestVolume::Native("/Data")));
}

} // namespace
} // namespace kirvo::test
